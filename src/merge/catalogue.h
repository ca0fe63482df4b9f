// The filter catalogue ("Zevrin.dat" beside the executable: filter id to
// component name) and the selection list (the components the user chose).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/line_io.h"
#include "text/text_hash.h"
#include "text/text_ops.h"

namespace zevrin {

// A block of memory that a vector of UnclearedAllocator gave up while
// KeepNextFreed was in force, for the next vector of it that needs no more:
// its pages, touched already, are written again instead of fresh ones
// being faulted in and cleared by the system.
struct SpareBlock {
  void* at = nullptr;
  std::size_t bytes = 0;
  bool keep_next = false;
};
inline SpareBlock& Spare() {
  static thread_local SpareBlock spare;
  return spare;
}
// The next block freed becomes the spare (while there is none).
inline void KeepNextFreed() { Spare().keep_next = true; }
// Frees the spare, if no vector took it.
inline void ReleaseSpare() {
  SpareBlock& spare = Spare();
  std::free(spare.at);
  spare = SpareBlock();
}

// An allocator whose vectors leave new elements of a plain type as the
// memory had them, for tables that are cleared piece by piece as they are
// filled rather than all at once ahead of it, and that hands a freed
// block on (KeepNextFreed).
template <typename T>
struct UnclearedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <typename U>
  UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = count > 0 ? count * sizeof(T) : 1;
    SpareBlock& spare = Spare();
    if (spare.at && spare.bytes >= bytes) {
      void* taken = spare.at;
      spare = SpareBlock();
      return static_cast<T*>(taken);
    }
    void* at = std::malloc(bytes);
    if (!at) throw std::bad_alloc();
    return static_cast<T*>(at);
  }
  void deallocate(T* at, std::size_t count) noexcept {
    SpareBlock& spare = Spare();
    if (spare.keep_next && !spare.at) {
      spare = SpareBlock{at, count * sizeof(T), false};
      return;
    }
    std::free(at);
  }
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UnclearedAllocator<U>&) const noexcept {
    return true;
  }
};

// Filter id to component name.  Ids are exact, letter case included.
// Each distinct component name is held once and numbered.  An entry is 16
// bytes: an id of up to 12 bytes and its component, so that comparing such
// an id (the usual ones are 8 to 11 bytes) reads nothing else; longer ids
// keep their bytes end to end in one buffer.  A flat table of 4-byte
// slots (the entry's number), at most half full, finds an entry; a probe
// starts at the slot named by the high bits of the id's HashText, and a
// loaded catalogue larger than the processor's cache keeps its entries in
// the order of the pieces of the table they are in, so that many lookups
// made in the order of their hashes read the slots and the entries from
// one end to the other.  An entry costs 16 bytes (20 once any id is held
// in the buffer), 8 to 16 of slots and the bytes of an id held in the
// buffer.
class FilterCatalogue {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  FilterCatalogue() = default;
  FilterCatalogue(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  // Maps `id` to `component`; a later call for the same id wins.  False,
  // and nothing changed, when the ids would outgrow what the table can name
  // (4 GiB of ids, 2^31 entries).
  bool Set(std::string_view id, std::string_view component);
  // Set for many ids at once: Append holds the id and its component, and
  // Seal, called once after the last Append (Set calls it too; Find sees
  // only the ids placed by then), places every id appended.  In a table
  // larger than the processor's cache it places them in the order of the
  // pieces of the table they go to, so that the table is written from one
  // end to the other, at random only within a piece that the cache holds,
  // rather than at random everywhere, which costs a wait for memory per
  // id; in a smaller one, in the order they were appended.  The same ids
  // give the same catalogue as Set in the same order.
  bool Append(std::string_view id, std::string_view component);
  void Seal();
  // Room for `entries` ids without copying them as they are added.
  void Reserve(std::size_t entries);
  // For an empty catalogue that about `expected` ids are appended to,
  // while only appended ones are held: where they fill a table larger
  // than the processor's cache, the ids appended so far and from now on
  // go straight to a run of room for the piece of the table they are
  // placed in (each run with room for its share of `expected` and some
  // more), so that Seal places them from there, piece by piece, without a
  // pass that puts them in that order first.  A run that fills up ends
  // it: the ids are then held as Append holds them otherwise.
  void Stage(std::size_t expected);
  std::size_t size() const { return entries_.size() + staged_count_; }
  bool empty() const { return size() == 0; }
  void clear() { *this = FilterCatalogue(); }

  // The entry of `id`, whose HashText is `hash`, or kNone.
  std::uint32_t Find(std::string_view id, std::uint64_t hash) const;
  std::uint32_t Find(std::string_view id) const { return Find(id, HashText(id)); }
  // Ids of up to this many bytes are held inside their entry, unless the
  // last of them is a zero byte.
  static constexpr std::size_t kInline = 12;
  // What an entry holds of an id: an id held inside it as its bytes, zeros
  // after a short one (its last byte, not a zero, tells its length); an id
  // held in the buffer of long ids as its first 8 bytes (zeros after a
  // shorter one), its length and a mark that it is held there.  Equal ids
  // have equal heads, and ids held inside an entry are equal when their
  // heads are.  (Left as the memory had it by `Head head;`, zeros by
  // `Head()`.)
  struct Head {
    static constexpr std::uint32_t kLong = 0x80000000u;
    std::uint64_t word;
    std::uint32_t tail;
    std::uint32_t mark;  // kLong for an id held in the buffer of long ids, else 0
    Head() = default;
    explicit Head(std::string_view id) {
      const char* bytes = id.data();
      const std::size_t size = id.size();
      const bool held_inside = IsInline(id);
      if constexpr (std::endian::native == std::endian::little) {
        // The same bytes read by loads of fixed sizes, which may overlap,
        // never past the id: a copy of a length known only now into a
        // buffer, read back at once, waits for the copy's stores.
        word = size >= 8 ? Load<std::uint64_t>(bytes) : HeadOfShort(bytes, size);
        if (!held_inside) {
          tail = static_cast<std::uint32_t>(size);
        } else if (size > 8) {
          tail = Load<std::uint32_t>(bytes + size - 4) >> (8 * (12 - size));
        } else {
          tail = 0;
        }
      } else {
        char padded[kInline] = {};
        std::memcpy(padded, bytes, held_inside ? size : size < 8 ? size : 8);
        std::memcpy(&word, padded, 8);
        if (held_inside) {
          std::memcpy(&tail, padded + 8, 4);
        } else {
          tail = static_cast<std::uint32_t>(size);
        }
      }
      mark = held_inside ? 0 : kLong;
    }
    bool operator==(const Head& other) const {
      return word == other.word && tail == other.tail && mark == other.mark;
    }

   private:
    template <typename Word>
    static Word Load(const char* at) {
      Word value;
      std::memcpy(&value, at, sizeof value);
      return value;
    }
    // The first `size` (below 8) bytes, zeros after them, as a
    // little-endian word.
    static std::uint64_t HeadOfShort(const char* bytes, std::size_t size) {
      if (size >= 4) {
        return Load<std::uint32_t>(bytes) |
               (std::uint64_t{Load<std::uint32_t>(bytes + size - 4)} << (8 * (size - 4)));
      }
      if (size == 0) return 0;
      const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at); };
      return byte(0) | byte(size / 2) | byte(size - 1);
    }
  };
  static bool IsInline(std::string_view id) {
    return id.size() <= kInline && (id.empty() || id.back() != '\0');
  }
  // One lookup of FindAll: an id (its bytes stay where they are), its
  // HashText and its head.
  struct Ask {
    std::uint64_t hash;
    Head head;
    const char* id;
    std::uint32_t length;
    std::uint32_t index;  // the caller's, kept as it stands
    Ask() : hash(0), head(), id(nullptr), length(0), index(0) {}
    Ask(std::string_view id_text, std::uint64_t id_hash, std::uint32_t number)
        : hash(id_hash), head(id_text), id(id_text.data()), length(static_cast<std::uint32_t>(id_text.size())),
          index(number) {}
  };
  // Find for many ids at once: puts `asks` in nearly the order of the
  // table's slots (in any order when the table is small enough to stay in
  // the cache) and sets found[i] to the entry of asks[i] (or kNone),
  // reading the table from one end to the other instead of at random.
  // With `components`, also sets (*components)[i] to the component of
  // found[i] (or kNone), read while the entry is in the cache.
  void FindAll(std::vector<Ask>& asks, std::vector<std::uint32_t>& found,
               std::vector<std::uint32_t>* components = nullptr) const;
  // How many asks are worth gathering for one FindAll: for a large table,
  // enough that a batch passes over most of its memory in order, few
  // enough that they cost a few MiB; for a table that the cache holds,
  // which is asked in any order, enough for the fetches ahead, few enough
  // that the asks stay in the processor's first cache.
  std::size_t AsksPerBatch() const { return slots_.size() > kCachedSlots ? std::size_t{1} << 16 : 512; }
  // The number of an entry's component: components are numbered from 0 in
  // the order they were first named.
  std::uint32_t ComponentOf(std::uint32_t entry) const { return entries_[entry].component(); }
  const std::string& ComponentName(std::uint32_t component) const { return components_[component]; }
  std::size_t component_count() const { return components_.size(); }

  // Every (id, component name): in the order they were first set by Set,
  // in the order of the table once sealed.
  template <typename OnEntry>
  void ForEach(OnEntry&& on_entry) const {
    for (std::uint32_t entry = 0; entry < entries_.size(); ++entry) {
      on_entry(IdOf(entry), components_[entries_[entry].component()]);
    }
  }
  // The same ids mapped to the same names.
  friend bool operator==(const FilterCatalogue& a, const FilterCatalogue& b);

  // Where a hash's probe starts in a table of `size` slots (a power of two,
  // at most 2^32): the high bits of the hash, so that hashes in order go
  // to slots in order.
  static std::size_t HomeSlot(std::uint64_t hash, std::size_t size) {
    return static_cast<std::size_t>(((hash >> 32) * static_cast<std::uint64_t>(size)) >> 32);
  }

  // For tests: the slots passed over before each id's own, summed over all
  // ids; a keyed hash keeps it near the size for any ids.
  std::size_t Displacement() const;

 private:
  // 16 bytes: an id of up to 12 bytes inside it, the component's number
  // and, in its high bit, Head::kLong for an id held in long_ids_ (its
  // length in `tail`).
  struct Entry {
    std::uint64_t word;
    std::uint32_t tail;
    std::uint32_t component_mark;
    std::uint32_t component() const { return component_mark & ~Head::kLong; }
    bool is_long() const { return (component_mark & Head::kLong) != 0; }
    void SetComponent(std::uint32_t number) { component_mark = (component_mark & Head::kLong) | number; }
    bool Matches(const Head& head) const {
      return word == head.word && tail == head.tail && (component_mark & Head::kLong) == head.mark;
    }
    bool SameHead(const Entry& other) const {
      return word == other.word && tail == other.tail && is_long() == other.is_long();
    }
  };
  static_assert(sizeof(Entry) == 16 && offsetof(Entry, tail) == 8, "an inline id's bytes are end to end");
  std::string_view IdOf(std::uint32_t entry) const {
    const Entry& held = entries_[entry];
    if (held.is_long()) return std::string_view(long_ids_).substr(long_offsets_[entry], held.tail);
    return InlineId(held);
  }
  // The id held inside an entry: its bytes up to the last that is not a
  // zero.
  static std::string_view InlineId(const Entry& held) {
    const char* bytes = reinterpret_cast<const char*>(&held);  // `word` and `tail`, end to end
    std::size_t length = kInline;
    while (length > 0 && bytes[length - 1] == '\0') --length;
    return std::string_view(bytes, length);
  }
  // A table of at most this many slots (1 MiB of them, and 2 MiB of
  // entries for half) stays in the processor's caches while it is asked.
  static constexpr std::size_t kCachedSlots = std::size_t{1} << 18;

  bool Holds(std::uint32_t entry, std::string_view id, const Head& head) const;
  bool Hold(std::string_view id, std::uint32_t component_number);
  // Append to the run of the piece of `tag`; false, and staging ended,
  // when the run is full.
  bool AppendStaged(std::string_view id, std::uint32_t component_number, std::uint32_t tag);
  // Ends staging: the staged entries, piece by piece, become entries
  // appended as Append holds them.
  void Unstage();
  void SealStaged();
  using Entries = std::vector<Entry, UnclearedAllocator<Entry>>;
  // Places the entries of `sorted` at the positions of `runs` ([begin,
  // end) each, in order; `tags` and, with long ids, `offsets` by the same
  // positions) in a table of `size` slots, as Seal describes, closing up
  // the kept ones at the front of `sorted`: their number.
  std::size_t Place(Entries& sorted, const std::uint32_t* tags, std::vector<std::uint32_t>& offsets, bool long_ids,
                    std::size_t size, const std::vector<std::pair<std::size_t, std::size_t>>& runs);
  std::size_t SlotOf(std::string_view id, std::uint64_t hash) const;
  // The slot that holds the entry of `id` (whose HashText is `hash` and
  // whose head is `head`), or the free slot where it would go.
  std::size_t ProbeEntries(std::uint64_t hash, std::string_view id, const Head& head) const;
  std::uint32_t ComponentNumber(std::string_view component);
  void Grow(std::size_t slots);
  void GrowComponents();

  // Left uncleared as they are made: each is written before it is read.
  std::vector<Entry, UnclearedAllocator<Entry>> entries_;
  // By entry, from the first long id on (empty while there is none): where
  // a long id's bytes are in long_ids_.
  std::vector<std::uint32_t> long_offsets_;
  std::string long_ids_;
  using Slots = std::vector<std::uint64_t, UnclearedAllocator<std::uint64_t>>;
  // Entry + 1 (0: free): a probe compares the entry itself, which lies
  // in the order of the slots, near the entries of the slots beside it.
  using EntrySlots = std::vector<std::uint32_t, UnclearedAllocator<std::uint32_t>>;
  EntrySlots slots_;
  // The high halves of the hashes of the entries appended since the last
  // Seal, in order: the slots and the probes use no other bits.
  using Tags = std::vector<std::uint32_t, UnclearedAllocator<std::uint32_t>>;
  Tags appended_;
  // While staging (staged_room_ > 0): for each of the 2^staged_bits_
  // pieces (by the high bits of the hash), a run of staged_room_ entries (their tags and, from the first
  // long id on, their offsets in long_ids_, 0 for the others) of which
  // staged_fill_ are appended.
  static constexpr unsigned kMostStagedPieceBits = 9;
  unsigned staged_bits_ = 0;
  std::size_t staged_room_ = 0;
  std::size_t staged_count_ = 0;
  std::vector<std::uint32_t> staged_fill_;
  std::vector<Entry, UnclearedAllocator<Entry>> staged_entries_;
  Tags staged_tags_;
  std::vector<std::uint32_t> staged_offsets_;
  std::vector<std::string> components_;
  Slots component_slots_;  // high half of the hash, number + 1 (0: free)
  mutable std::vector<Ask> ask_order_;  // FindAll's asks in the table's order, kept between calls
};

// The loaders return false when the file exists but could not be opened or
// read to its end (no permission, a directory or device, a file another
// process holds): the container is then incomplete and must not steer a
// merge.  Only a file that is not there leaves the container empty and
// returns true.

// How an input file was found, for a log.
struct InputState {
  platform::Status status = platform::Status::kMissing;  // kOk: it was read whole
  std::string error;                                     // the system's words
  long long size = -1;
  std::size_t count = 0;  // catalogue entries or selected components
  std::string identity;   // of the file read, so that the log is never it
  const char* encoding = "";  // "UTF-16LE", "UTF-16BE", "UTF-8" for a marked file
  std::size_t unconvertible_lines = 0;  // UTF-16 lines the code page cannot hold
};

// Fills the catalogue from "Zevrin.dat" in the program's directory: per line
// of non-zero length, the trimmed text before the first comma is the id and
// the trimmed rest the component name; a later line wins.
bool LoadFilterCatalogue(FilterCatalogue& catalogue, InputState* state = nullptr);
bool LoadFilterCatalogueFrom(const std::string& path, FilterCatalogue& catalogue);
bool LoadFilterCatalogueFrom(LineReader& reader, FilterCatalogue& catalogue, InputState* state = nullptr);

// Fills the list with the distinct (ignoring case) first comma fields of
// the file's lines that hold a comma, in order of first occurrence.
bool LoadSelectionList(const std::string& path, StringList& selection, InputState* state = nullptr);
// Whether a component name is selected: not empty, and held by some element
// of the selection list, ignoring case.  In time linear in the lengths of
// the names (never in the number of selection names times the number of
// components): the folded selection names are indexed once by an automaton
// that recognises every text they contain, and each lookup walks it along
// the folded component name.  Under a double-byte code page every
// character is preceded by a mark that no byte is, so that a name matches
// only where a character begins, as FindText matches.
class SelectionMatcher {
 public:
  explicit SelectionMatcher(const StringList& selection);
  bool IsSelected(std::string_view component_name) const;

 private:
  using Symbol = std::uint16_t;
  static constexpr Symbol kCharacterMark = 256;
  static constexpr Symbol kNameEnd = 257;
  static constexpr std::uint32_t kNoState = 0xFFFFFFFFu;
  struct State {
    std::uint32_t link;
    std::uint32_t length;
    std::uint32_t first_edge;  // kNoState: none
  };
  struct Edge {
    std::uint32_t target;
    std::uint32_t next;  // the state's next edge, kNoState: the last
    Symbol symbol;
  };
  // Appends the folded text's symbols to `symbols`.
  static void ToSymbols(std::string_view folded, std::vector<Symbol>& symbols);
  std::uint32_t Next(std::uint32_t state, Symbol symbol) const;
  void SetEdge(std::uint32_t state, Symbol symbol, std::uint32_t target);
  void Extend(Symbol symbol);

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> root_edges_;  // by symbol, for the root's many edges
  std::uint32_t last_ = 0;
  mutable std::string scratch_;
  mutable std::vector<Symbol> symbols_;
};

}  // namespace zevrin
