#include "merge/catalogue.h"

#include <cstring>

#include "files/path_ops.h"
#include "ini/line_io.h"
#include "ini/section_ops.h"
#include "ini/text_decoding.h"

namespace zevrin {

namespace {

// Only a file that is not there leaves its container empty; one that is
// there but cannot be opened or read to its end spoils the run.
// A list is read through DecodeText, so that a UTF-16 one is read as the
// active code page's text.
struct DecodedReader {
  explicit DecodedReader(platform::Opened opened) : reader(DecodeText(std::move(opened), decoding)) {}
  TextDecoding decoding;
  LineReader reader;
};

bool ReadWhole(const LineReader& reader, std::size_t count, InputState* state) {
  const bool whole = reader.is_open() ? !reader.failed() : reader.open_status() == platform::Status::kMissing;
  if (state) {
    state->status = !reader.is_open() ? reader.open_status() : whole ? platform::Status::kOk : platform::Status::kFailed;
    state->error = whole ? "" : reader.error_text();
    state->size = reader.size();
    state->count = count;
    state->identity = reader.identity();
  }
  return whole;
}

bool ReadWhole(const DecodedReader& decoded, std::size_t count, InputState* state) {
  const bool whole = ReadWhole(decoded.reader, count, state);
  if (state) {
    state->encoding = *decoded.decoding.encoding ? decoded.decoding.encoding
                      : decoded.reader.has_utf8_mark() ? "UTF-8"
                                                       : "";
    state->unconvertible_lines = decoded.decoding.unconvertible_lines;
  }
  return whole;
}

}  // namespace

bool LoadFilterCatalogue(FilterCatalogue& catalogue, InputState* state) {
  // The platform finds the program's directory and opens the file there
  // without parsing that directory's name again; without the program's own
  // path there is no catalogue (never one from the current directory).
  DecodedReader decoded(platform::CurrentEnv().OpenBesideProgram("Zevrin.dat"));
  const bool held = LoadFilterCatalogueFrom(decoded.reader, catalogue);
  if (!ReadWhole(decoded, catalogue.size(), state)) return false;
  if (!held && state) {
    // The whole file was read, but not all of it could be held.
    state->status = platform::Status::kFailed;
    state->error = "its ids are too large";
  }
  return held;
}

bool LoadFilterCatalogueFrom(const std::string& path, FilterCatalogue& catalogue) {
  DecodedReader decoded(platform::CurrentEnv().Open(path, platform::OpenMode::kRead));
  return LoadFilterCatalogueFrom(decoded.reader, catalogue);
}

bool LoadFilterCatalogueFrom(LineReader& reader, FilterCatalogue& catalogue, InputState* state) {
  // One entry per 16 bytes, more than the usual lines of 20 to 30 bytes
  // hold, so that the entries are not copied as they grow: address space,
  // not memory, until they are added; capped, so that a huge file with few
  // lines asks for no more.
  constexpr long long kMostReserved = 1LL << 22;
  if (reader.size() > 0) {
    const long long guess = reader.size() / 16;
    catalogue.Reserve(catalogue.size() + static_cast<std::size_t>(guess < kMostReserved ? guess : kMostReserved));
  }
  bool held = true;
  // A large file's ids go straight to the pieces of the table they are
  // placed in, as many as its first lines say it holds.
  constexpr std::size_t kLinesBeforeStaging = 4096;
  std::size_t lines = 0;
  long long line_bytes = 0;
  const auto count_line = [&](std::string_view line) {
    if (lines > kLinesBeforeStaging) return;
    line_bytes += static_cast<long long>(line.size()) + 2;
    if (++lines > kLinesBeforeStaging && reader.size() > line_bytes) {
      const long long expected = reader.size() / (line_bytes / static_cast<long long>(lines));
      catalogue.Stage(static_cast<std::size_t>(expected < kMostReserved ? expected : kMostReserved));
    }
  };
  if (platform::HasLeadBytes()) {
    ReadLines(reader, [&](std::string_view line) {
      if (line.empty() || !held) return;
      count_line(line);
      held = catalogue.Append(TrimTextView(TextBeforeView(line, ",")), TrimTextView(TextAfterView(line, ",")));
    });
  } else {
    // The same split and trims, where every byte is a character of its own.
    auto trim = [](const char* begin, const char* end) {
      while (begin < end && IsWhiteSpace(static_cast<unsigned char>(*begin))) ++begin;
      while (end > begin && IsWhiteSpace(static_cast<unsigned char>(end[-1]))) --end;
      return std::string_view(begin, static_cast<std::size_t>(end - begin));
    };
    ReadLines(reader, [&](std::string_view line) {
      if (line.empty() || !held) return;
      count_line(line);
      const char* begin = line.data();
      const char* end = begin + line.size();
      const auto* comma = static_cast<const char*>(std::memchr(begin, ',', line.size()));
      held = comma ? catalogue.Append(trim(begin, comma), trim(comma + 1, end))
                   : catalogue.Append(trim(begin, end), std::string_view());
    });
  }
  catalogue.Seal();
  if (!held && state) {
    // The whole file was read, but not all of it could be held.
    ReadWhole(reader, catalogue.size(), state);
    state->status = platform::Status::kFailed;
    state->error = "its ids are too large";
    return false;
  }
  return ReadWhole(reader, catalogue.size(), state) && held;
}

// ---- FilterCatalogue ----------------------------------------------------------

namespace {
std::uint64_t SlotValue(std::uint32_t number, std::uint64_t hash) { return (hash >> 32 << 32) | (number + 1u); }
std::uint32_t NumberIn(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1u; }
std::uint32_t TagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

// Asks the processor to bring the memory at `at` into its cache (where
// the compiler has no such request: nothing).
inline void Prefetch(const void* at) {
#if defined(__GNUC__)
  __builtin_prefetch(at);
#else
  (void)at;
#endif
}

// The slot that holds the number `matches` accepts, or the free slot where
// it would go.
template <typename Slots, typename Matches>
std::size_t ProbeNumbers(const Slots& slots, std::uint64_t hash, Matches&& matches) {
  const std::size_t mask = slots.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t slot = FilterCatalogue::HomeSlot(hash, slots.size());; slot = (slot + 1) & mask) {
    const std::uint64_t taken = slots[slot];
    if (taken == 0 || (static_cast<std::uint32_t>(taken >> 32) == tag && matches(NumberIn(taken)))) return slot;
  }
}

// A table of `size` slots (a power of two) for `count` numbers, each at the
// first free slot from its hash.
template <typename Slots, typename HashOf>
Slots Rebuilt(std::size_t size, std::size_t count, HashOf&& hash_of) {
  Slots slots(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t number = 0; number < count; ++number) {
    const std::uint64_t hash = hash_of(number);
    std::size_t slot = FilterCatalogue::HomeSlot(hash, size);
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = SlotValue(static_cast<std::uint32_t>(number), hash);
  }
  return slots;
}

// The smallest power of two at least twice `count`, and at least 16.
std::size_t SlotsFor(std::size_t count) {
  std::size_t size = 16;
  while (size < count * 2) size *= 2;
  return size;
}
}  // namespace

FilterCatalogue::FilterCatalogue(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [id, component] : entries) Set(id, component);
}

void FilterCatalogue::Reserve(std::size_t entries) {
  entries_.reserve(entries);
  if (entries > entries_.size()) appended_.reserve(entries - entries_.size());
}

void FilterCatalogue::Grow(std::size_t size) {
  EntrySlots slots(size, 0);
  const std::size_t mask = size - 1;
  for (std::uint32_t entry = 0; entry < entries_.size(); ++entry) {
    std::size_t slot = HomeSlot(HashText(IdOf(entry)), size);
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = entry + 1;
  }
  slots_.swap(slots);
}

void FilterCatalogue::GrowComponents() {
  component_slots_ = Rebuilt<Slots>(SlotsFor(components_.size() + 1), components_.size(),
                             [&](std::size_t number) { return HashText(components_[number]); });
}

std::uint32_t FilterCatalogue::ComponentNumber(std::string_view component) {
  if ((components_.size() + 1) * 2 > component_slots_.size()) GrowComponents();
  const std::uint64_t hash = HashText(component);
  const std::size_t slot =
      ProbeNumbers(component_slots_, hash, [&](std::uint32_t number) { return components_[number] == component; });
  if (component_slots_[slot] != 0) return NumberIn(component_slots_[slot]);
  const auto number = static_cast<std::uint32_t>(components_.size());
  components_.emplace_back(component);
  component_slots_[slot] = SlotValue(number, hash);
  return number;
}

bool FilterCatalogue::Holds(std::uint32_t entry, std::string_view id, const Head& head) const {
  return entries_[entry].Matches(head) && (head.mark == 0 || IdOf(entry) == id);
}

std::size_t FilterCatalogue::SlotOf(std::string_view id, std::uint64_t hash) const {
  return ProbeEntries(hash, id, Head(id));
}

std::size_t FilterCatalogue::ProbeEntries(std::uint64_t hash, std::string_view id, const Head& head) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = HomeSlot(hash, slots_.size());; slot = (slot + 1) & mask) {
    const std::uint32_t taken = slots_[slot];
    if (taken == 0 || Holds(taken - 1, id, head)) return slot;
  }
}

bool FilterCatalogue::Hold(std::string_view id, std::uint32_t component_number) {
  const Head head(id);
  const Entry entry{head.word, head.tail, component_number | head.mark};
  // Offsets are kept from the first long id on, zeros for the entries
  // before it.
  if (head.mark != 0) {
    long_offsets_.resize(entries_.size(), 0);
    long_offsets_.push_back(static_cast<std::uint32_t>(long_ids_.size()));
    long_ids_.append(id);
  } else if (!long_offsets_.empty()) {
    long_offsets_.push_back(0);
  }
  entries_.push_back(entry);
  return true;
}

namespace {
constexpr std::size_t kMostEntries = 0x7FFFFFFFu;
}  // namespace

bool FilterCatalogue::Set(std::string_view id, std::string_view component) {
  Seal();
  if (!IsInline(id) && long_ids_.size() + id.size() > 0xFFFFFFFFu) return false;
  if (entries_.size() >= kMostEntries) return false;
  const std::uint32_t component_number = ComponentNumber(component);
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow(SlotsFor(entries_.size() + 1));
  const std::uint64_t hash = HashText(id);
  const std::size_t slot = SlotOf(id, hash);
  if (slots_[slot] != 0) {
    entries_[slots_[slot] - 1].SetComponent(component_number);
    return true;
  }
  slots_[slot] = static_cast<std::uint32_t>(entries_.size()) + 1;
  return Hold(id, component_number);
}

bool FilterCatalogue::Append(std::string_view id, std::string_view component) {
  if (!IsInline(id) && long_ids_.size() + id.size() > 0xFFFFFFFFu) return false;
  if (entries_.size() + staged_count_ >= kMostEntries) return false;
  const std::uint32_t component_number = ComponentNumber(component);
  const std::uint32_t tag = TagOf(HashText(id));
  if (staged_room_ != 0 && AppendStaged(id, component_number, tag)) return true;
  appended_.push_back(tag);
  return Hold(id, component_number);
}

bool FilterCatalogue::AppendStaged(std::string_view id, std::uint32_t component_number, std::uint32_t tag) {
  const std::size_t piece = tag >> (32 - staged_bits_);
  if (staged_fill_[piece] == staged_room_) {
    Unstage();
    return false;
  }
  const std::size_t at = piece * staged_room_ + staged_fill_[piece]++;
  const Head head(id);
  staged_entries_[at] = Entry{head.word, head.tail, component_number | head.mark};
  staged_tags_[at] = tag;
  // Offsets from the first long id on, zeros for the others.
  if (head.mark != 0) {
    if (staged_offsets_.empty()) staged_offsets_.resize(staged_entries_.size(), 0);
    staged_offsets_[at] = static_cast<std::uint32_t>(long_ids_.size());
    long_ids_.append(id);
  } else if (!staged_offsets_.empty()) {
    staged_offsets_[at] = 0;
  }
  ++staged_count_;
  return true;
}

void FilterCatalogue::Stage(std::size_t expected) {
  if (staged_room_ != 0 || !slots_.empty() || entries_.size() != appended_.size() || SlotsFor(expected) <= kCachedSlots) {
    return;
  }
  // Pieces of at most about 16,384 entries, whose slots and entries the
  // processor's second-level cache holds while they are placed; a piece's
  // share and four times the spread of a share about it, so that ids at
  // random fill no run before the rest.
  unsigned bits = 4;
  while (bits < kMostStagedPieceBits && (expected >> bits) > (std::size_t{1} << 14)) ++bits;
  const std::size_t pieces = std::size_t{1} << bits;
  const std::size_t share = expected / pieces + 1;
  std::size_t spread = 1;
  while (spread * spread < share) ++spread;
  const std::size_t room = share + 4 * spread + 64;
  if (entries_.size() > room) return;
  staged_bits_ = bits;
  staged_room_ = room;
  staged_fill_.assign(pieces, 0);
  // Address space until appended: nothing clears them.
  staged_entries_.resize(room * pieces);
  staged_tags_.resize(room * pieces);
  const bool long_ids = !long_offsets_.empty();
  if (long_ids) staged_offsets_.resize(room * pieces, 0);
  for (std::size_t entry = 0; entry < entries_.size(); ++entry) {
    const std::size_t piece = appended_[entry] >> (32 - bits);
    const std::size_t at = piece * room + staged_fill_[piece]++;
    staged_entries_[at] = entries_[entry];
    staged_tags_[at] = appended_[entry];
    if (long_ids) staged_offsets_[at] = long_offsets_[entry];
  }
  staged_count_ = entries_.size();
  decltype(entries_)().swap(entries_);
  appended_ = {};
  long_offsets_ = {};
}

void FilterCatalogue::Unstage() {
  if (staged_room_ == 0) return;
  const bool long_ids = !staged_offsets_.empty() || !long_offsets_.empty();
  entries_.reserve(entries_.size() + staged_count_);
  appended_.reserve(appended_.size() + staged_count_);
  if (long_ids) long_offsets_.resize(entries_.size(), 0);
  for (std::size_t piece = 0; piece < staged_fill_.size(); ++piece) {
    const std::size_t begin = piece * staged_room_;
    for (std::size_t at = begin; at < begin + staged_fill_[piece]; ++at) {
      entries_.push_back(staged_entries_[at]);
      appended_.push_back(staged_tags_[at]);
      if (long_ids) long_offsets_.push_back(staged_offsets_.empty() ? 0 : staged_offsets_[at]);
    }
  }
  staged_room_ = 0;
  staged_count_ = 0;
  decltype(staged_fill_)().swap(staged_fill_);
  decltype(staged_entries_)().swap(staged_entries_);
  decltype(staged_tags_)().swap(staged_tags_);
  decltype(staged_offsets_)().swap(staged_offsets_);
}

namespace {
// Placing entries, a piece of at least 2^kPlacePieceBits slots: small
// enough that a piece's slots and the entries placed in them stay in the
// processor's cache while they are placed at random within it.  At most
// 2^kMostPlacePieceDigitBits pieces (larger ones in a larger table), so
// that putting the entries in the order of the pieces writes to few places
// at once.  Lookups go to pieces as small as 2^kMostPieceDigitBits pieces
// make them.
constexpr unsigned kPlacePieceBits = 10;
constexpr unsigned kMostPlacePieceDigitBits = 9;
constexpr unsigned kMostPieceDigitBits = 16;

// Puts `count` items (fewer than 2^32) in the order of the pieces of
// 2^piece_bits slots of a table of `size` slots that their hashes go to,
// keeping the order of the items of one piece (a counting sort on the
// piece's number, as many pieces as `most_digit_bits` number, at most 16,
// the pieces larger where the table has more): place(i, position) puts
// item i at `position`.  Probes made in that order walk the table from one
// end to the other.
template <typename HashAt, typename Place>
void ScatterByPiece(std::size_t count, std::size_t size, unsigned piece_bits, unsigned most_digit_bits,
                    HashAt&& hash_at, Place&& place) {
  unsigned home_bits = 0;
  while ((std::size_t{1} << home_bits) < size) ++home_bits;
  unsigned digit_bits = home_bits > piece_bits ? home_bits - piece_bits : 0;
  if (digit_bits > most_digit_bits) digit_bits = most_digit_bits;
  if (digit_bits == 0 || count > 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < count; ++i) place(i, i);
    return;
  }
  const unsigned shift = home_bits - digit_bits;
  const auto piece = [&](std::size_t i) { return FilterCatalogue::HomeSlot(hash_at(i), size) >> shift; };
  std::vector<std::uint32_t> start((std::size_t{1} << digit_bits) + 1, 0);
  for (std::size_t i = 0; i < count; ++i) ++start[piece(i) + 1];
  for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  for (std::size_t i = 0; i < count; ++i) place(i, start[piece(i)]++);
}
}  // namespace

void FilterCatalogue::Seal() {
  if (staged_room_ != 0) {
    if (entries_.empty()) {
      SealStaged();
      return;
    }
    Unstage();
  }
  if (appended_.empty()) return;
  const std::size_t count = entries_.size();
  const std::size_t old_count = count - appended_.size();
  const std::size_t size = SlotsFor(count) > slots_.size() ? SlotsFor(count) : slots_.size();
  // The high half of the hash of every entry, old and appended: where its
  // probe starts and the tag its slot holds.
  Tags tags;
  if (old_count == 0) {
    tags.swap(appended_);
  } else {
    tags.reserve(count);
    for (std::size_t entry = 0; entry < old_count; ++entry) {
      tags.push_back(TagOf(HashText(IdOf(static_cast<std::uint32_t>(entry)))));
    }
    tags.insert(tags.end(), appended_.begin(), appended_.end());
  }
  appended_ = {};
  // Every entry by the piece of the table its probe starts in; the entries
  // of one piece in the order they were added.  Each is written once, so
  // that nothing clears them first.  A table that the cache holds is
  // filled at random as fast: its entries are placed in the order they
  // were added, where they are.
  const bool long_ids = !long_offsets_.empty();
  std::vector<Entry, UnclearedAllocator<Entry>> sorted;
  Tags sorted_tags;
  std::vector<std::uint32_t> sorted_offsets;
  if (size <= kCachedSlots) {
    sorted.swap(entries_);
    sorted_tags.swap(tags);
    sorted_offsets.swap(long_offsets_);
  } else {
    sorted.resize(count);
    sorted_tags.resize(count);
    sorted_offsets.resize(long_ids ? count : 0);
    ScatterByPiece(
        count, size, kPlacePieceBits, kMostPlacePieceDigitBits,
        [&](std::size_t i) { return std::uint64_t{tags[i]} << 32; },
        [&](std::size_t i, std::size_t position) {
          sorted[position] = entries_[i];
          sorted_tags[position] = tags[i];
          if (long_ids) sorted_offsets[position] = long_offsets_[i];
        });
    tags = {};
    long_offsets_ = {};
    // The entries as appended, whose pages are touched already, become the
    // slots (`= {}` would keep the memory).
    KeepNextFreed();
    decltype(entries_)().swap(entries_);
  }
  const std::size_t kept = Place(sorted, sorted_tags.data(), sorted_offsets, long_ids, size, {{0, count}});
  sorted.resize(kept);
  if (long_ids) sorted_offsets.resize(kept);
  entries_ = std::move(sorted);
  long_offsets_ = std::move(sorted_offsets);
}

void FilterCatalogue::SealStaged() {
  // The runs of the pieces, in order, are the order that Seal puts
  // appended entries in: the entries of a piece in the order they came.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  runs.reserve(staged_fill_.size());
  for (std::size_t piece = 0; piece < staged_fill_.size(); ++piece) {
    if (staged_fill_[piece] != 0) runs.emplace_back(piece * staged_room_, piece * staged_room_ + staged_fill_[piece]);
  }
  const std::size_t count = staged_count_;
  const bool long_ids = !staged_offsets_.empty();
  Entries sorted;
  sorted.swap(staged_entries_);
  Tags tags;
  tags.swap(staged_tags_);
  std::vector<std::uint32_t> offsets;
  offsets.swap(staged_offsets_);
  staged_room_ = 0;
  staged_count_ = 0;
  decltype(staged_fill_)().swap(staged_fill_);
  if (count == 0) return;
  const std::size_t size = SlotsFor(count) > slots_.size() ? SlotsFor(count) : slots_.size();
  const std::size_t kept = Place(sorted, tags.data(), offsets, long_ids, size, runs);
  tags = {};
  sorted.resize(kept);
  if (long_ids) offsets.resize(kept);
  entries_ = std::move(sorted);
  long_offsets_ = std::move(offsets);
}

std::size_t FilterCatalogue::Place(Entries& sorted, const std::uint32_t* sorted_tags,
                                   std::vector<std::uint32_t>& sorted_offsets, bool long_ids, std::size_t size,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
  // Placed in that order, the probes and the entries, numbered in the same
  // order, go from one end of the table to the other.  An id added again
  // finds its first entry, which takes the later component; the kept
  // entries close up in the same vector, behind the one being placed.
  // The slots are cleared a piece ahead of the probes rather than all at
  // once beforehand, so that a piece is still in the cache when it is
  // filled; the probes never read past what is cleared.
  slots_.clear();
  slots_.resize(size);
  ReleaseSpare();
  const std::size_t mask = size - 1;
  const std::size_t piece_slots = std::size_t{1} << kPlacePieceBits;
  std::size_t cleared = 0;
  const auto clear_to = [&](std::size_t end) {
    end = (end + piece_slots - 1) & ~(piece_slots - 1);
    if (end > size) end = size;
    if (end > cleared) {
      std::memset(slots_.data() + cleared, 0, (end - cleared) * sizeof(std::uint32_t));
      cleared = end;
    }
  };
  std::size_t kept = 0;
  for (const auto& [begin, end] : runs) {
    for (std::size_t position = begin; position < end; ++position) {
      const Entry placed = sorted[position];
      const std::uint64_t hash = std::uint64_t{sorted_tags[position]} << 32;
      const std::uint32_t long_offset = long_ids ? sorted_offsets[position] : 0;
      const std::string_view id =
          placed.is_long() ? std::string_view(long_ids_).substr(long_offset, placed.tail) : std::string_view();
      // The entries of the slots passed over were placed a moment ago, in
      // this piece: they are in the cache.
      std::size_t slot = HomeSlot(hash, size);
      if (slot + piece_slots >= cleared) clear_to(slot + 2 * piece_slots);
      for (;; slot = (slot + 1) & mask) {
        if (slot >= cleared) clear_to(slot + piece_slots);
        const std::uint32_t taken = slots_[slot];
        if (taken == 0) break;
        const Entry& held = sorted[taken - 1];
        if (held.SameHead(placed) &&
            (!placed.is_long() || std::string_view(long_ids_).substr(sorted_offsets[taken - 1], held.tail) == id)) {
          break;
        }
      }
      if (slots_[slot] != 0) {
        sorted[slots_[slot] - 1].SetComponent(placed.component());
        continue;
      }
      slots_[slot] = static_cast<std::uint32_t>(kept) + 1;
      sorted[kept] = placed;
      if (long_ids) sorted_offsets[kept] = long_offset;
      ++kept;
    }
  }
  clear_to(size);
  return kept;
}

void FilterCatalogue::FindAll(std::vector<Ask>& asks, std::vector<std::uint32_t>& found,
                              std::vector<std::uint32_t>* components) const {
  found.assign(asks.size(), kNone);
  if (components) components->assign(asks.size(), kNone);
  if (slots_.empty()) return;
  // A table that the processor's cache holds is asked in any order; a
  // larger one in pieces as small as can be, since lookups are far fewer
  // than slots, so that they go to the slots in nearly the slots' order.
  if (slots_.size() > kCachedSlots) {
    ask_order_.resize(asks.size());
    ScatterByPiece(
        asks.size(), slots_.size(), 0, kMostPieceDigitBits, [&](std::size_t i) { return asks[i].hash; },
        [&](std::size_t i, std::size_t position) { ask_order_[position] = asks[i]; });
    asks.swap(ask_order_);
  }
  // Each lookup waits for a slot and then for an entry, both far apart
  // from the last lookup's in a large table: the slot of the lookup
  // 2 * kPrefetchDistance on is prefetched, and the entry that the home
  // slot of the one kPrefetchDistance on names (usually the entry looked
  // for, or one beside it).
  constexpr std::size_t kPrefetchDistance = 8;
  const std::size_t size = slots_.size();
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (i + 2 * kPrefetchDistance < asks.size()) {
      Prefetch(&slots_[HomeSlot(asks[i + 2 * kPrefetchDistance].hash, size)]);
    }
    if (i + kPrefetchDistance < asks.size()) {
      const std::uint32_t home = slots_[HomeSlot(asks[i + kPrefetchDistance].hash, size)];
      if (home != 0) Prefetch(&entries_[home - 1]);
    }
    const Ask& ask = asks[i];
    const std::uint32_t taken = slots_[ProbeEntries(ask.hash, std::string_view(ask.id, ask.length), ask.head)];
    if (taken != 0) {
      found[i] = taken - 1;
      if (components) (*components)[i] = entries_[found[i]].component();
    }
  }
}

std::uint32_t FilterCatalogue::Find(std::string_view id, std::uint64_t hash) const {
  if (slots_.empty()) return kNone;
  const std::uint32_t taken = slots_[SlotOf(id, hash)];
  return taken == 0 ? kNone : taken - 1;
}

bool operator==(const FilterCatalogue& a, const FilterCatalogue& b) {
  if (a.size() != b.size()) return false;
  for (std::uint32_t entry = 0; entry < a.entries_.size(); ++entry) {
    const std::uint32_t other = b.Find(a.IdOf(entry));
    if (other == FilterCatalogue::kNone ||
        b.ComponentName(b.ComponentOf(other)) != a.ComponentName(a.entries_[entry].component())) {
      return false;
    }
  }
  return true;
}

std::size_t FilterCatalogue::Displacement() const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t passed = 0;
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot] != 0) passed += (slot - HomeSlot(HashText(IdOf(slots_[slot] - 1)), slots_.size())) & mask;
  }
  return passed;
}

bool LoadSelectionList(const std::string& path, StringList& selection, InputState* state) {
  // ListHasEqual with case ignored, in constant time.
  CaselessNames seen;
  for (const auto& item : selection) seen.Add(item);
  DecodedReader decoded(platform::CurrentEnv().Open(path, platform::OpenMode::kRead));
  ReadLines(decoded.reader, [&](std::string_view line) {
    if (!ContainsText(line, ",", 1)) return;
    std::string item = FieldAt(line, ",", 1);
    const std::size_t before = seen.size();
    if (seen.Add(item) == before) selection.push_back(std::move(item));
  });
  return ReadWhole(decoded, selection.size(), state);
}

// ---- SelectionMatcher -----------------------------------------------------------
//
// A suffix automaton of the selection names, one after the other with an
// end symbol between them that no component name holds: a text is in one of
// the names exactly when a walk along its symbols from the root never
// stops.  It has fewer than two states and three edges per symbol, and is
// built in time linear in them.

SelectionMatcher::SelectionMatcher(const StringList& selection) : root_edges_(kNameEnd + 1, kNoState) {
  // At most two states and three edges per symbol: room for them all, so
  // that neither table is copied as it grows.
  std::size_t bound = 1;
  for (const auto& item : selection) bound += (platform::HasLeadBytes() ? 2 : 1) * item.size() + 1;
  states_.reserve(2 * bound);
  edges_.reserve(3 * bound);
  states_.push_back({kNoState, 0, kNoState});
  std::string folded;
  std::vector<Symbol> symbols;
  for (const auto& item : selection) {
    UpperCaseInto(item, folded);
    symbols.clear();
    ToSymbols(folded, symbols);
    for (Symbol symbol : symbols) Extend(symbol);
    Extend(kNameEnd);
  }
}

void SelectionMatcher::ToSymbols(std::string_view folded, std::vector<Symbol>& symbols) {
  const bool marks = platform::HasLeadBytes();
  for (std::size_t pos = 0; pos < folded.size();) {
    // A lead byte and the byte after it are one character; a lead byte at
    // the very end is one of its own.
    const std::size_t length =
        marks && pos + 1 < folded.size() && platform::IsLeadByte(static_cast<unsigned char>(folded[pos])) ? 2 : 1;
    if (marks) symbols.push_back(kCharacterMark);
    for (std::size_t i = 0; i < length; ++i) symbols.push_back(static_cast<unsigned char>(folded[pos + i]));
    pos += length;
  }
}

std::uint32_t SelectionMatcher::Next(std::uint32_t state, Symbol symbol) const {
  if (state == 0) return root_edges_[symbol];
  for (std::uint32_t edge = states_[state].first_edge; edge != kNoState; edge = edges_[edge].next) {
    if (edges_[edge].symbol == symbol) return edges_[edge].target;
  }
  return kNoState;
}

void SelectionMatcher::SetEdge(std::uint32_t state, Symbol symbol, std::uint32_t target) {
  if (state == 0) {
    root_edges_[symbol] = target;
    return;
  }
  for (std::uint32_t edge = states_[state].first_edge; edge != kNoState; edge = edges_[edge].next) {
    if (edges_[edge].symbol == symbol) {
      edges_[edge].target = target;
      return;
    }
  }
  edges_.push_back({target, states_[state].first_edge, symbol});
  states_[state].first_edge = static_cast<std::uint32_t>(edges_.size() - 1);
}

void SelectionMatcher::Extend(Symbol symbol) {
  const auto added = static_cast<std::uint32_t>(states_.size());
  states_.push_back({0, states_[last_].length + 1, kNoState});
  std::uint32_t state = last_;
  for (; state != kNoState && Next(state, symbol) == kNoState; state = states_[state].link) {
    SetEdge(state, symbol, added);
  }
  if (state != kNoState) {
    const std::uint32_t next = Next(state, symbol);
    if (states_[state].length + 1 == states_[next].length) {
      states_[added].link = next;
    } else {
      const auto clone = static_cast<std::uint32_t>(states_.size());
      states_.push_back({states_[next].link, states_[state].length + 1, kNoState});
      for (std::uint32_t edge = states_[next].first_edge; edge != kNoState; edge = edges_[edge].next) {
        edges_.push_back({edges_[edge].target, states_[clone].first_edge, edges_[edge].symbol});
        states_[clone].first_edge = static_cast<std::uint32_t>(edges_.size() - 1);
      }
      for (; state != kNoState && Next(state, symbol) == next; state = states_[state].link) {
        SetEdge(state, symbol, clone);
      }
      states_[next].link = clone;
      states_[added].link = clone;
    }
  }
  last_ = added;
}

bool SelectionMatcher::IsSelected(std::string_view component_name) const {
  if (component_name.empty()) return false;
  UpperCaseInto(component_name, scratch_);
  symbols_.clear();
  ToSymbols(scratch_, symbols_);
  std::uint32_t state = 0;
  for (Symbol symbol : symbols_) {
    state = Next(state, symbol);
    if (state == kNoState) return false;
  }
  return true;
}

}  // namespace zevrin
