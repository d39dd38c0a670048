/*
 * Checks the error values the program passes around: plain errors, wraps, errors built from a
 * format, exception records, and Result, which holds either a value or an error. Wrapping builds
 * the text from the outside in, while identity and fault kind are looked up through the chain of
 * causes. Much of the behaviour is observed through Sprintf, because the verb decides how much of
 * an error is shown.
 */
#include "common/runtime/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/runtime/format.h"
#include "common/runtime/result.h"

namespace vmwp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shared by the identity test: an error is matched against this very object, so another error made
// from the same text must not match it.
const Error ErrSentinel = Error::New("ErrSentinel");

TEST(Error, NoErrorIsFalseAndRendersNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(Sprintf("%v", e), "<nil>");
  // Code may therefore wrap a result without testing it first, and success stays success.
  EXPECT_FALSE(Wrap(e, "context")) << "wrapping no error gives no error";
}

TEST(Error, WrapJoinsMessageColonCause) {
  Error inner = Error::New("i/o timeout");
  Error mid = Wrap(inner, "failed to connect to pipe 'x'");
  Error outer = Wrap(mid, "failed to start plugin server");
  EXPECT_EQ(outer.Text(), "failed to start plugin server: failed to connect to pipe 'x': i/o timeout");
  // %s and %v give the one-line text; only %+v adds the source location, which is why the file
  // name is searched for below.
  EXPECT_EQ(Sprintf("%s", outer), outer.Text());
  EXPECT_EQ(Sprintf("%v", outer), outer.Text());
  // The detailed form adds where the wrap happened on the following lines.
  std::string detailed = Sprintf("%+v", outer);
  EXPECT_THAT(detailed, StartsWith(outer.Text() + "\n"));
  EXPECT_THAT(detailed, HasSubstr("error_test.cpp:"));
}

TEST(Error, NamedErrorsCompareByIdentityThroughWraps) {
  Error same_text = Error::New("ErrSentinel");
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
  EXPECT_FALSE(Is(same_text, ErrSentinel)) << "equal text is not the same error";
  EXPECT_TRUE(Is(Wrap(Wrap(ErrSentinel, "a"), "b"), ErrSentinel));
  EXPECT_EQ(Sprintf("%+v", ErrSentinel), "ErrSentinel") << "plain errors carry no record";
}

// The failure kind a server named survives the ways errors are passed on: wrapping and being
// formatted into a new error's text; the outermost kind given wins.
TEST(Error, FaultKindTravelsThroughWrapsAndErrorf) {
  const Error lost = Error::NewFault("ServerFaultCode: Sitzung abgelaufen", "NotAuthenticated");
  EXPECT_EQ(lost.Fault(), "NotAuthenticated");
  EXPECT_EQ(Wrap(Wrap(lost, "a"), "b").Fault(), "NotAuthenticated");
  // Errorf takes the fault kind from an error among its arguments, although the result is
  // otherwise just text.
  const Error formatted = Errorf("host %s: %v", "esx1", Wrap(lost, "RetrievePropertiesEx"));
  EXPECT_EQ(formatted.Text(), "host esx1: RetrievePropertiesEx: ServerFaultCode: Sitzung abgelaufen");
  EXPECT_EQ(formatted.Fault(), "NotAuthenticated");
  // The plain error comes first but has no kind, so the search goes on to the next argument and
  // finds the one in lost.
  EXPECT_EQ(Errorf("n=%d %v %v", 3, Error::New("plain"), lost).Fault(), "NotAuthenticated");
  EXPECT_EQ(Wrap(Error::NewFault("x", "InvalidLogin"), "y").Fault(), "InvalidLogin");
  EXPECT_EQ(Errorf("plain %s", "text").Fault(), "");
  EXPECT_EQ(Error::New("ServerFaultCode: The session is not authenticated.").Fault(), "")
      << "the kind comes from the server's fault type, never from its words";
  EXPECT_EQ(Error().Fault(), "");
}

TEST(Error, ExceptionRecordRenderings) {
  Error inner = Error::New("open x: no such file or directory");
  Error ex = MakeException("JSONFileNotFound", inner, {{"path", std::string("x")}});
  // Text gives only the code; the cause is reached through GetInnerError or the longer renderings.
  EXPECT_EQ(ex.Text(), "JSONFileNotFound");
  EXPECT_EQ(ex.GetErrorCode(), "JSONFileNotFound");
  EXPECT_TRUE(Is(ex.GetInnerError(), inner));
  ASSERT_NE(ex.GetData(), nullptr);
  // At most 32 call frames are recorded, which bounds the size of an exception however deep the
  // stack is.
  EXPECT_LE(ex.Callers().size(), 32u);
  EXPECT_FALSE(ex.Callers().empty());

  // Unlike wrapped errors, exception records end each rendering with a newline, even the short
  // one.
  EXPECT_EQ(Sprintf("%s", ex), "JSONFileNotFound\n");
  std::string v = Sprintf("%v", ex);
  // The order is fixed: code, data map, the frame where it was raised, then the inner error.
  EXPECT_THAT(v, StartsWith("JSONFileNotFound\n\tdata-map[path:x]\n\t\t"));
  EXPECT_THAT(v, HasSubstr("error_test.cpp:"));
  EXPECT_THAT(v, HasSubstr("open x: no such file or directory\n"));
  // %+v writes every recorded frame, so it is at least as long as %v.
  EXPECT_GE(Sprintf("%+v", ex).size(), v.size());
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 42;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_EQ(bad.value_or(7), 7);
  Result<int> from_none = Error();
  EXPECT_FALSE(from_none) << "a Result built from no error still reports failure";
}

}  // namespace
}  // namespace vmwp
