// The encoder's inner loop on AVX2: eight payload bytes at a time, from outputs of the padding
// generator made ahead of their use by eight chains at once. It gives exactly the bytes of the
// plain loop in table.cpp, which handles every byte that it leaves. Entered only where the
// processor has AVX2 (HasAvx2); the tables are the caller's, read-only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::sudoku::avx2 {

bool HasAvx2();

// The outputs that Generate makes at a time.
inline constexpr size_t kBlock = 512;

// The next kBlock outputs of the generator that stands at `state`, into `out`; gives the state
// after the last of them.
uint64_t Generate(uint64_t state, uint64_t* out);

// The outputs that Plan needs left to take another byte.
inline constexpr size_t kPlanOutputs = 12;

// Which outputs a byte draws never hangs on the payload, only on the draws themselves: a place
// whose `kDecide` bits equal the threshold's top bits, `top`, draws again to decide. From the
// `count` outputs at `outputs`, the first of them whole, lays out the draws of up to `bytes`
// bytes, while kPlanOutputs outputs are left, as two outputs a byte into `pairs`, which has room
// for 2 * `bytes`: the two that an unpadded run would draw, with each such place's bits
// put one below `top` where its draw pads it, else one above. EncodeRun then finds no place at
// `top`, so `top` must be neither 0 nor all ones. Gives the bytes laid out, with `halves` the
// halves of outputs that they drew: an odd count leaves the last one's low half to the next draw.
// Built for seven bits, the pools of 32.
template <int kDecide>
size_t Plan(const uint64_t* outputs, size_t count, size_t bytes, uint32_t top, uint32_t rest,
            uint64_t* pairs, size_t& halves);

// What the loop reads of a table and a writer. Each byte has 12 or 128 encodings, as every grid
// has.
struct EncoderTables {
  const uint32_t* groups;  // four hint bytes, at 128 * byte + the encoding's index
  const uint8_t* many;     // 256 bits: set where the byte has 128 encodings
  const uint32_t* orders;  // the 24 orders as byte shuffles
  const uint8_t* pool;     // 16 or 32 padding bytes
  uint8_t top;             // the threshold's top bits that a place's draw is compared with
  uint32_t rest;           // and the bits below them, which a place at `top` draws again for
};

// Encodes up to `size` bytes of `payload`, each from the generator's outputs in order from
// `outputs`, `count` of them, as the plain loop draws them: eight bytes at a time from two
// outputs each, and one at a time, drawing as the plain loop does, from a byte with a place whose
// draw equals `top` until the draws stand at a whole output again. Stops with fewer than eight
// bytes left, or too few outputs to go on; gives the count of bytes encoded, with `next` past
// their bytes and `halves` the halves of outputs that they drew, an odd count leaving the last
// one's low half to the next draw. Writes up to 16 bytes beyond a byte's end.
template <int kChoose>
size_t EncodeRun(const EncoderTables& tables, const uint64_t* outputs, size_t count,
                 const uint8_t* payload, size_t size, uint8_t*& next, size_t& halves);

}  // namespace kestrune::sudoku::avx2
