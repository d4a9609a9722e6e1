/*
 * Runs symbolication steps over a thread array whose frames are shared. One operation resolves
 * each frame in place through a resolver. Another serialises the frames as the "threads" line of a
 * record file. Both walk threads and frames in order and check for cancellation after each frame.
 * Names pass through jsonStringLiteral because the record writer copies strings unescaped.
 */
#include "sdk/crash/ctr_thread_array_operation.h"

#include "codecs/json_encoder.h"
#include "platform/foundation/string_encoding.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/ctr_symbol_resolver.h"
#include "sdk/platform/bcn_atomic_file.h"
#include "sdk/platform/bcn_console.h"

namespace sdk {
namespace {

// `text` as a JSON string literal. The record writer copies plain strings
// unchanged, which is right for the fixed names it was made for; symbol
// names come from the images and may hold a quote (a literal operator) or
// other bytes that would break the line.
std::string jsonStringLiteral(const std::string& text) {
  std::string safe = text;
  // If the text is not valid UTF-8, every byte from 0x80 up becomes '?', including bytes of valid
  // sequences, so the encoder always gets valid text.
  if (!platform::isValidUTF8(safe)) {
    for (char& c : safe) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  const platform::Value literal = codecs::stringJSONString(platform::Value(safe));
  // An encoder result that is not a string becomes an empty literal, so the field still carries a
  // value.
  return literal.isString() ? literal.asString() : std::string("\"\"");
}

void writeOptionalStringField(CTRFile* file, const char* name,
                              const std::optional<std::string>& text) {
  if (!text) {
    CTRFileWriteStringField(file, name, nullptr);
    return;
  }
  // The key goes through the writer and the value as raw bytes. needsComma is then set by hand so
  // that the next field gets its separator.
  CTRFileWriteKey(file, name);
  const std::string literal = jsonStringLiteral(*text);
  CTRFileWriteRaw(file, literal.data(), literal.size());
  file->needsComma = true;
}

}  // namespace

void CTRThreadArrayOperation::enumerateFramesWithBlock(
    const std::function<void(CTRStackFrame& frame)>& block) const {
  for (const CTRStackFrameList& thread : threadArray_) {
    for (const CTRStackFrame::Ptr& frame : thread) {
      if (frame) block(*frame);
      if (isCancelled()) break;
    }
  }
}

CTRSymbolicationOperation::Ptr CTRSymbolicationOperation::create(
    CTRThreadArray threadArray, std::shared_ptr<CTRSymbolResolver> resolver) {
  return std::make_shared<CTRSymbolicationOperation>(std::move(threadArray), std::move(resolver));
}

CTRSymbolicationOperation::CTRSymbolicationOperation(CTRThreadArray threadArray,
                                                     std::shared_ptr<CTRSymbolResolver> resolver)
    : CTRThreadArrayOperation(std::move(threadArray)), resolver_(std::move(resolver)) {}

void CTRSymbolicationOperation::main() {
  // Without a resolver, every frame stays as it is.
  if (!resolver_) return;
  // Frame 0 of each thread is its running instruction, the others return
  // addresses.
  for (const CTRStackFrameList& thread : threadArray()) {
    for (std::size_t i = 0; i < thread.size(); ++i) {
      if (thread[i]) resolver_->updateStackFrame(*thread[i], i > 0);
      // On cancellation this returns at once, so later threads stay unresolved while frames
      // already resolved keep their changes.
      if (isCancelled()) return;
    }
  }
}

CTRSerializeSymbolicatedFramesOperation::Ptr CTRSerializeSymbolicatedFramesOperation::create(
    CTRThreadArray threadArray, std::string outputPath) {
  return std::make_shared<CTRSerializeSymbolicatedFramesOperation>(std::move(threadArray),
                                                                   std::move(outputPath));
}

CTRSerializeSymbolicatedFramesOperation::CTRSerializeSymbolicatedFramesOperation(
    CTRThreadArray threadArray, std::string outputPath)
    : CTRThreadArrayOperation(std::move(threadArray)), outputPath_(std::move(outputPath)) {}

void CTRSerializeSymbolicatedFramesOperation::main() {
  // Written whole or not at all: a later launch packages what it finds.
  BCNAtomicFile output(outputPath_);
  CTRFile file{};
  file.descriptor = -1;
  // All writing goes to the atomic file's temporary path. The output path changes only at commit.
  if (!output.open() ||
      !CTRFileInitWithPathMode(&file, output.temporaryPath().c_str(), false, false)) {
    BCNConsoleWrite("[Crashtrail:Crash:Symbolication] Failed to create output file");
    return;
  }
  CTRFileBeginSection(&file, "threads");
  CTRFileBeginArray(&file);
  for (const CTRStackFrameList& thread : threadArray()) {
    CTRFileBeginArray(&file);
    for (const CTRStackFrame::Ptr& frame : thread) {
      if (!frame) continue;
      CTRFileBeginObject(&file);
      writeOptionalStringField(&file, "symbol", frame->symbol());
      // raw_symbol is left out only when both values are set and equal. If both are "f" it is
      // omitted; an unset raw symbol is written as null.
      if (!(frame->rawSymbol() && frame->rawSymbol() == frame->symbol())) {
        writeOptionalStringField(&file, "raw_symbol", frame->rawSymbol());
      }
      CTRFileWriteUnsignedField(&file, "offset", frame->offset());
      writeOptionalStringField(&file, "library", frame->library());
      CTRFileEndObject(&file);
    }
    CTRFileEndArray(&file);
  }
  CTRFileEndArray(&file);
  CTRFileEndSection(&file);
  // The write-failure state is read before close ends the record. Short-circuit order then calls
  // commit only after a successful close of a fully written file.
  const bool written = !CTRFileHasFailed(&file);
  if (!CTRFileClose(&file) || !written || !output.commit()) {
    BCNConsoleWrite("[Crashtrail:Crash:Symbolication] Failed to write output file");
  }
}

}  // namespace sdk
