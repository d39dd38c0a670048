/*
 * Builds error records behind shared handles and renders them as text. A record holds its cause as
 * another handle, so wrapping forms a chain, which the fault and identity lookups walk from the
 * outermost link inward. Creators fill a fresh record and then give it out as const, which lets
 * copies share it. Wrapped and exception records also keep a source location and raw caller
 * addresses, and these addresses are turned into names only when a detailed rendering asks for
 * them.
 */
#include "common/runtime/error.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/platform.h"

namespace vmwp {

// Wrapped errors and exceptions keep their next link in the same field, so chain walks need not
// tell them apart. Plain errors leave has_where false and callers empty.
struct Error::Rep {
  enum class Kind { kPlain, kWrapped, kException } kind = Kind::kPlain;
  std::string message;  // plain/wrapped message, or the exception's code
  std::string fault;    // the failure kind named by the remote side
  Error cause;          // wrapped cause or exception inner error
  ErrorData data;
  std::vector<void*> callers;
  std::source_location where;
  bool has_where = false;
};

namespace {

constexpr int kMaxCallers = 32;

std::vector<void*> CaptureCallers() {
  // The two extra slots make up for the two frames skipped below, so up to 32 useful ones remain.
  void* frames[kMaxCallers + 2];
  int n = platform::CaptureStack(frames, kMaxCallers + 2);
  // Skip CaptureCallers itself and the creating function of this file.
  std::vector<void*> out;
  for (int i = 2; i < n && static_cast<int>(out.size()) < kMaxCallers; ++i) out.push_back(frames[i]);
  return out;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "???";
  int status = 0;
  // With a null buffer the function allocates the result, hence the free below; freeing null after
  // a failure does nothing. A name that cannot be demangled is returned as it stands.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return out;
}

// Entries come out in key order because the map is sorted, for example "map[a:1 b:true]".
std::string DataDefault(const ErrorData& data) {
  std::ostringstream os;
  os << "map[";
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) os << ' ';
    first = false;
    os << k << ':';
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, bool>) os << (x ? "true" : "false");
          else os << x;
        },
        v);
  }
  os << ']';
  return os.str();
}

// Accessors that return references need objects that outlive the call when there is nothing to
// refer to.
const std::string kEmpty;
const std::vector<void*> kNoCallers;

}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::NewFault(std::string message, std::string fault) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->fault = std::move(fault);
  return Error(std::move(rep));
}

// The outermost fault that is not empty wins. The reference points into a record of the chain, so
// it is valid only while some handle keeps that record alive.
const std::string& Error::Fault() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (!r->fault.empty()) return r->fault;
  }
  return kEmpty;
}

Error Wrap(const Error& cause, std::string message, std::source_location where) {
  // Lets callers wrap a result without testing it first: success stays success.
  if (!cause) return Error();
  auto rep = std::make_shared<Error::Rep>();
  rep->kind = Error::Rep::Kind::kWrapped;
  rep->message = std::move(message);
  rep->cause = cause;
  rep->where = where;
  rep->has_where = true;
  // Call this directly from the creating function, since a fixed number of frames is skipped; a
  // helper in between would shift the list.
  rep->callers = CaptureCallers();
  return Error(std::move(rep));
}

// Unlike Wrap, this yields an error even when `inner` is empty.
Error MakeException(std::string code, Error inner, ErrorData data, std::source_location where) {
  auto rep = std::make_shared<Error::Rep>();
  rep->kind = Error::Rep::Kind::kException;
  rep->message = std::move(code);
  rep->cause = std::move(inner);
  rep->data = std::move(data);
  rep->where = where;
  rep->has_where = true;
  rep->callers = CaptureCallers();
  return Error(std::move(rep));
}

std::string Error::Text() const {
  if (!rep_) return {};
  // Recursion joins nested wraps as "a: b: c". It stops at an exception, which contributes its
  // code but not its inner error.
  if (rep_->kind == Rep::Kind::kWrapped) return rep_->message + ": " + rep_->cause.Text();
  return rep_->message;
}

std::string Error::Default() const {
  if (!rep_) return "<nil>";
  if (rep_->kind != Rep::Kind::kException) return Text();
  std::string out = rep_->message + "\n";
  if (!rep_->data.empty()) out += "\tdata-" + DataDefault(rep_->data) + "\n";
  out += Where(false);
  // The inner error uses its own layout: a nested exception repeats this block, other kinds add
  // one line.
  if (rep_->cause) out += rep_->cause.Default() + "\n";
  return out;
}

std::string Error::Detailed() const {
  if (!rep_) return "<nil>";
  switch (rep_->kind) {
    case Rep::Kind::kPlain:
      return rep_->message;
    case Rep::Kind::kWrapped:
      // Only the frames of the outermost link follow the text; places recorded by its causes are
      // not shown.
      return Text() + "\n" + Where(true);
    case Rep::Kind::kException: {
      std::string out = rep_->message + "\n";
      if (!rep_->data.empty()) out += "\tdata-" + DataDefault(rep_->data) + "\n";
      out += Where(true);
      if (rep_->cause) out += rep_->cause.Detailed() + "\n";
      return out;
    }
  }
  return Text();
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }
Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }
bool Error::IsException() const { return rep_ && rep_->kind == Rep::Kind::kException; }
const std::string& Error::GetErrorCode() const { return IsException() ? rep_->message : kEmpty; }
Error Error::GetInnerError() const { return IsException() ? rep_->cause : Error(); }
// Null means either that this is no exception or that its map is empty.
const ErrorData* Error::GetData() const {
  return IsException() && !rep_->data.empty() ? &rep_->data : nullptr;
}
const std::vector<void*>& Error::Callers() const { return rep_ ? rep_->callers : kNoCallers; }

// The walk ends at the first empty handle, so an empty `target` matches nothing, not even an empty
// `err`.
bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

std::string Error::Where(bool all) const {
  if (!rep_ || !rep_->has_where) return {};
  std::string out = "\t\t";
  out += rep_->where.function_name();
  out += "\n\t";
  out += rep_->where.file_name();
  out += ":" + std::to_string(rep_->where.line()) + "\n";
  // Entry 0 of the callers is the frame already named by `where`, so the loop starts at 1.
  if (!all) return out;
  // Deeper frames: the creating function's callers, symbolised as well as the binary allows.
  for (size_t i = 1; i < rep_->callers.size(); ++i) {
    platform::CodeLocation loc;
    void* pc = rep_->callers[i];
    if (platform::DescribeAddress(pc, loc)) {
      out += "\t\t" + Demangle(loc.symbol.empty() ? nullptr : loc.symbol.c_str()) + "\n\t";
      out += loc.module.empty() ? "???" : loc.module;
      char buf[32];
      std::snprintf(buf, sizeof buf, "+0x%zx", loc.offset);
      out += buf;
      out += "\n";
    } else {
      // Keeps two lines per frame even when the address cannot be described.
      out += "\t\t???\n\t???:0\n";
    }
  }
  return out;
}

}  // namespace vmwp
