// The memory entry, its seven types, the five layers and the atomic file
// write every memory file goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace vantrel::memory {

using MemoryType = std::string;

inline constexpr std::string_view kPreference = "preference";
inline constexpr std::string_view kFact = "fact";
inline constexpr std::string_view kFeedback = "feedback";
inline constexpr std::string_view kLesson = "lesson";
inline constexpr std::string_view kDecision = "decision";
inline constexpr std::string_view kInsight = "insight";
inline constexpr std::string_view kExperience = "experience";

// L0 rules, L1 index, L2 facts, L3 procedures, L4 archives.
using Layer = int;
inline constexpr Layer kL0 = 0, kL1 = 1, kL2 = 2, kL3 = 3, kL4 = 4;
// "L0".."L4", else "Layer(<n>)".
std::string LayerString(Layer l);

struct MemoryEntry {
  std::string ID;
  MemoryType Type;
  std::string Summary;
  std::string Detail;
  std::vector<std::string> Tags;
  std::string SessionID;
  Time CreatedAt;
  int64_t HitCount = 0;
  std::optional<Time> LastHitAt;
  Layer layer = kL2;
  std::string ParentID;
  bool Verified = false;
  std::string SourceToolCallID;
};

ojson EntryToJSON(const MemoryEntry& e);

// The seven types in prompt order.
const std::vector<std::string>& ValidTypes();
bool IsValidType(std::string_view t);
// The Chinese heading of a valid type ("" otherwise).
std::string TypeHeading(std::string_view t);
Layer RouteToLayer(std::string_view t);
// The fact section of a type ("general" for anything else).
std::string SectionName(std::string_view t);
// The type a section's entries have when read back ("" for "general" and
// unknown sections).
std::string TypeOfSection(std::string_view section);
// The eight sections in their fixed order.
const std::vector<std::string>& AllSectionNames();

// Creates the folder, writes path + ".tmp", flushes it and renames it over
// path, so a reader never sees half a file.
Status AtomicWrite(const std::string& path, std::string_view text);

// A text kept on one line of a memory file: line breaks become spaces.
std::string OneLine(std::string_view s);

// Unix nanoseconds that never repeat within the process, so ids made from
// them stay unique under concurrent creation.
int64_t UniqueNanos();
// Reserves n consecutive values; returns the first.
int64_t UniqueNanos(int64_t n);

}  // namespace vantrel::memory
