// JSON file helpers with fixed error codes. Every failure is an exception record (see
// MakeException) whose code is one of the constants below; the system's or the decoder's error
// is its inner error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/runtime/error.h"

namespace vmwp::json {

inline constexpr std::string_view kJSONEmptyFilePath = "JSONEmptyFilePath";
inline constexpr std::string_view kJSONFileNotFound = "JSONFileNotFound";
inline constexpr std::string_view kJSONFilePermissionDenied = "JSONFilePermissionDenied";
inline constexpr std::string_view kJSONInvalidFilePathOrUnableToRead = "JSONInvalidFilePathOrUnableToRead";
inline constexpr std::string_view kJSONBlankString = "JSONBlankString";
inline constexpr std::string_view kJSONNotAPointerOrNil = "JSONNotAPointerOrNil";
inline constexpr std::string_view kJSONInvalidStream = "JSONInvalidStream";
inline constexpr std::string_view kJSONFailedToDeserialize = "JSONFailedToDeserialize";
inline constexpr std::string_view kErrJSONFailedToSerialize = "ErrJSONFailedToSerialize";
inline constexpr std::string_view kErrJSONFileCreateError = "ErrJSONFileCreateError";
inline constexpr std::string_view kErrFlushData = "ErrFlushData";

// Reads a whole file. Errors: JSONEmptyFilePath, JSONFileNotFound, JSONFilePermissionDenied,
// JSONInvalidFilePathOrUnableToRead.
Result<std::string> ReadWholeFile(const std::string& path);

// Checks the text before decoding: blank, or starting with "}" or "]" is JSONInvalidStream.
Error CheckStream(std::string_view text);

// Writes `data` to `path`, creating or truncating it (mode 0666 before the umask).
// Errors: JSONEmptyFilePath, ErrJSONFileCreateError.
Error WriteWholeFile(const std::string& path, std::string_view data);

class DeserializerJSON {
 public:
  // Reads the file at `path` and decodes its first JSON value into *target.
  template <typename T>
  Error ReadFile(T* target, const std::string& path) const {
    if (path.empty()) return MakeException(std::string(kJSONEmptyFilePath));
    auto text = ReadWholeFile(path);
    if (!text) return text.error();
    return Decode(target, *text);
  }
  // Decodes the first JSON value of `text` into *target.
  template <typename T>
  Error ReadString(T* target, std::string_view text) const {
    if (text.empty()) return MakeException(std::string(kJSONBlankString));
    return Decode(target, text);
  }

 private:
  template <typename T>
  static Error Decode(T* target, std::string_view text) {
    if (target == nullptr) return MakeException(std::string(kJSONNotAPointerOrNil));
    if (Error e = CheckStream(text); e) return e;
    if (Error e = DecodeFirst(text, *target); e) return MakeException(std::string(kJSONFailedToDeserialize), e);
    return {};
  }
};

class SerializerJSON {
 public:
  // Writes the indented JSON of `v` to `out` (a stdio stream).
  template <typename T>
  Error Write(std::FILE* out, const T& v) const {
    auto text = MarshalIndent(v);
    if (!text) return MakeException(std::string(kErrJSONFailedToSerialize), text.error());
    if (std::fwrite(text->data(), 1, text->size(), out) != text->size())
      return MakeException(std::string(kErrJSONFailedToSerialize), Error::New("short write"));
    return {};
  }
  // The indented JSON of `v` as bytes.
  template <typename T>
  Result<std::string> WriteByteStream(const T& v) const {
    auto text = MarshalIndent(v);
    if (!text) return MakeException(std::string(kErrJSONFailedToSerialize), text.error());
    return text;
  }
  // Writes the indented JSON of `v` to the file at `path`, replacing its content.
  template <typename T>
  Error WriteFile(const std::string& path, const T& v) const {
    if (path.empty()) return MakeException(std::string(kJSONEmptyFilePath));
    auto text = MarshalIndent(v);
    if (!text) return MakeException(std::string(kErrJSONFailedToSerialize), text.error());
    return WriteWholeFile(path, *text);
  }
};

// Factory of the helpers (kept as a seam for the file accessors built on them).
class FactoryJSON {
 public:
  virtual ~FactoryJSON() = default;
  virtual const DeserializerJSON& GetDeserializerJSON() const { return de_; }
  virtual const SerializerJSON& GetSerializerJSON() const { return se_; }

 private:
  DeserializerJSON de_;
  SerializerJSON se_;
};

}  // namespace vmwp::json
