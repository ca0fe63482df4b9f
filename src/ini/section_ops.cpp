/*
 * Numbers names ignoring case through an open-addressed hash table: a name is upper-cased, hashed
 * and probed slot by slot, and its bytes are appended to one shared buffer. Lookup and insertion
 * use the same probe. Growth rebuilds only the slots, so numbers already given out stay valid.
 */
#include "ini/section_ops.h"

namespace zevrin {

// A slot holds the entry's number + 1 in its low half (0: free) and the top
// half of its hash in its high half, so that most mismatches are settled
// without reading the entry.
namespace {
std::uint64_t SlotValue(std::uint32_t number, std::uint64_t hash) { return (hash >> 32 << 32) | (number + 1u); }
std::uint32_t NumberIn(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1u; }
}  // namespace

// Gives the slot that holds the name, or the free slot where it would go. Needs a non-empty table
// whose size is a power of two, and ends because AddFolded keeps at least half the slots free.
std::size_t CaselessNames::SlotOf(std::string_view folded, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto high = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t taken = slots_[slot];
    if (taken == 0) return slot;
    if (static_cast<std::uint32_t>(taken >> 32) != high) continue;
    const Entry& entry = entries_[NumberIn(taken)];
    if (std::string_view(bytes_).substr(entry.offset, entry.length) == folded) return slot;
  }
}

// Folds into the shared scratch_, so even const lookups on one object must not run in two threads
// at once.
std::uint32_t CaselessNames::Find(std::string_view name) const {
  if (slots_.empty()) return kNone;
  UpperCaseInto(name, scratch_);
  return FindFolded(scratch_);
}

std::uint32_t CaselessNames::FindFolded(std::string_view folded) const {
  if (slots_.empty()) return kNone;
  const std::uint64_t taken = slots_[SlotOf(folded, HashText(folded))];
  return taken == 0 ? kNone : NumberIn(taken);
}

std::uint32_t CaselessNames::Add(std::string_view name) {
  UpperCaseInto(name, scratch_);
  return AddFolded(scratch_);
}

std::uint32_t CaselessNames::AddFolded(std::string_view folded) {
  // Grows before the probe, since growing moves slots: at 64 slots and 32 names, 33 * 2 = 66
  // doubles the table.
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t hash = HashText(folded);
  const std::size_t slot = SlotOf(folded, hash);
  if (slots_[slot] != 0) return NumberIn(slots_[slot]);
  const auto number = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back({hash, bytes_.size(), folded.size()});
  bytes_.append(folded);
  slots_[slot] = SlotValue(number, hash);
  return number;
}

void CaselessNames::Grow() {
  std::vector<std::uint64_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t number = 0; number < entries_.size(); ++number) {
    // The entries are already distinct, so the first free slot will do without comparing bytes.
    std::size_t slot = static_cast<std::size_t>(entries_[number].hash) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = SlotValue(number, entries_[number].hash);
  }
  slots_.swap(slots);
}

std::size_t CaselessNames::Displacement() const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t passed = 0;
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    // The mask keeps the distance right across the wrap: home slot 63 and slot 1 of 64 give 2.
    if (slots_[slot] != 0) passed += (slot - static_cast<std::size_t>(entries_[NumberIn(slots_[slot])].hash)) & mask;
  }
  return passed;
}

SectionNameSet::SectionNameSet(const StringList& names) {
  for (const auto& name : names) Add(name);
}

}  // namespace zevrin
