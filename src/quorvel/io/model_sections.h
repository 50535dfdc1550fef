#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/model/model.h"

namespace quorvel {

// The optional sections of a version-4 model file, after the bin-mapper
// section and before the checksum. Each is a u8 tag, a u32 payload length
// and the payload; a tag appears at most once. A tag is never reused: a new
// kind of section takes the next free number.
enum class SectionTag : uint8_t {
  kFeatureNames = 1,    // u32 count, then count strings
  kCategoryTables = 2,  // u32 count, then count tables: i32 feature, u8 kind,
                        // u32 value count, values (strings, i64 or f64)
  kWideCategorySets = 3,  // wide_category_sets.h
  kCovers = 4,          // every tree's leaf covers (model_covers.h)
};

// A payload never exceeds this: the stream reader stops at a longer one.
constexpr uint32_t kMaxSectionBytes = uint32_t{1} << 30;

bool IsKnownSectionTag(uint8_t tag);

// True when `model` needs sections, so the file is written as version 4:
// its meaning is not empty, or `with_covers` asks for the covers and every
// tree has them.
bool HasSections(const Model& model, bool with_covers);

// Appends a section for each part of the model's meaning that is not empty,
// and the covers section when HasSections would count it.
void WriteSections(std::vector<uint8_t>& buf, const Model& model, bool with_covers);

// Reads sections from `pos` up to `end` into `model`, whose blocks are read
// already. Throws IOError for a section running past `end`, an unknown or
// repeated tag, a count its payload cannot hold, or a payload its content
// does not fill exactly.
void ReadSections(const uint8_t* data, size_t& pos, size_t end, Model& model);

}  // namespace quorvel
