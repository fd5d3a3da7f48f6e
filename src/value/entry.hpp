// The byte-buffer surface of the value codecs, for callers outside the library: plain C linkage,
// lengths as unsigned 32-bit numbers, results in buffers the library allocates with malloc and
// the caller hands back through value_buffer_release. Nothing in this program calls it. Every
// failure (a buffer that does not decode, an unknown encoding, a result longer than a 32-bit
// length can say) is an empty result: a null pointer and an out length of 0; the reason is
// dropped. Thread-safe.
#pragma once

#include <cstdint>

extern "C" {

// The encodings a buffer can be in.
enum : uint32_t {
    VALUE_ENCODING_BINARY = 0,
    VALUE_ENCODING_TAGGED_JSON = 1,
};

// Decodes a binary value and encodes it again: non-minimal varints come back minimal, and every
// Bool, Float and BigInt keeps its form.
uint8_t* value_normalise(const uint8_t* buf, uint32_t len, uint32_t* out_len);
// Reads the buffer in one encoding and writes it in another. Tagged JSON in is UTF-8 holding one
// JSON document; tagged JSON out is compact. A value read from JSON that nests Lists and Maps past
// what the binary decoder accepts is refused, so every binary written here decodes again.
uint8_t* value_transcode(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint32_t* out_len);
// Releases a result of the two above; a null pointer is accepted.
void value_buffer_release(uint8_t* buf);

}
