// Internal to the JSON encoder: the writing of reals.
#pragma once

namespace codecs::jt_encode {

// A real as 17 significant digits in printf's "%.17g" form, for magnitudes
// from 1e-3 up to 2^53 (always fixed notation there): the digits are the
// exact value scaled by a power of ten and rounded half to even. Returns
// the end of the text, or null when the real is outside that range (the
// caller then uses the general conversion).
char* formatReal17(double d, char* out);

}  // namespace codecs::jt_encode
