// Values the seed maker and the fuzz targets share.
#pragma once

namespace brimvale::fuzz {

// The bytes the signature target's signatures are over.
inline constexpr char kFuzzSignedText[] = "brimvale fuzz signed file\n";

}  // namespace brimvale::fuzz
