// Generated documents shared by the JSON benches: a login reply of the
// account service with many accounts, cities and servers, a generated mixed
// document of over 1 MB (escapes, non-ASCII text, big and negative integers,
// reals, deep and wide nesting), a short reply of a few hundred bytes, and
// generated documents of other real-world shapes: many distinct short
// strings (a catalogue of names and codes), deep nesting of an API
// description (paths, operations, parameters and schemas with nested
// properties), wide arrays of numbers (series of samples), and policy
// documents (statements with actions, resources and conditions).
//
// Each is made once, from a fixed seed, and kept.
#pragma once

#include <string>

namespace jsonbench {

// The documents, by number: 0 login reply, 1 mixed, 2 short reply,
// 3 distinct strings, 4 API description, 5 number arrays, 6 policy documents.
inline constexpr int kDocumentCount = 7;
const std::string& input(int which);
const char* inputName(int which);

}  // namespace jsonbench
