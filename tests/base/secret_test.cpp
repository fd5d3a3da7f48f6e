// Keys kept in tables are wiped when an entry goes. Observed through an allocator that looks at
// each node's storage as it is handed back, before it is freed, so no freed memory is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/secret.hpp"

namespace tarn {
namespace {

using Key = std::array<uint8_t, 32>;

Key pattern(uint8_t seed) {
    Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7 + 1);
    return k;
}

// How many returned blocks still held a key being watched for.
struct Seen {
    std::vector<Key> watched;
    int leaked = 0;
    int returned = 0;
};

template <class T>
struct Inspecting {
    using value_type = T;
    Seen* seen;
    explicit Inspecting(Seen* s) : seen(s) {}
    template <class U>
    Inspecting(const Inspecting<U>& o) : seen(o.seen) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(p);
        const size_t len = n * sizeof(T);
        ++seen->returned;
        for (const Key& k : seen->watched)
            if (len >= k.size() && std::search(bytes, bytes + len, k.begin(), k.end()) != bytes + len) ++seen->leaked;
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const Inspecting<U>& o) const { return seen == o.seen; }
};

// Puts two keys in, replaces one, erases one, clears, and drops the table: the ways a cache lets a
// key go. Returns how many freed nodes still held a key.
template <class Mapped, template <class...> class Table, class... Extra>
int leaks_through() {
    Seen seen;
    const Key a = pattern(1), b = pattern(50), c = pattern(100), d = pattern(150);
    seen.watched = {a, b, c, d};
    using Alloc = Inspecting<std::pair<const std::string, Mapped>>;
    {
        Table<std::string, Mapped, Extra..., Alloc> table{Alloc(&seen)};
        table.insert_or_assign("one", a);
        table.insert_or_assign("two", b);
        table.insert_or_assign("one", c);  // replaced
        table.erase("two");
        table.insert_or_assign("three", d);
        table.clear();  // the eviction of a full cache
        table.insert_or_assign("four", a);
    }  // dropped with an entry in it
    return seen.leaked;
}

TEST(SecretWipe, TablesOfWipedKeysFreeNoKeyBytes) {
    EXPECT_EQ((leaks_through<WipedKey<32>, std::map, std::less<>>()), 0);
    EXPECT_EQ((leaks_through<WipedKey<32>, std::unordered_map, std::hash<std::string>, std::equal_to<>>()), 0);
    // The same table of plain arrays hands back nodes holding the keys: the check sees a leak.
    EXPECT_GT((leaks_through<Key, std::map, std::less<>>()), 0);
}

TEST(SecretWipe, AHeldKeyIsWipedOnceItsLastHolderGoes) {
    Seen seen;
    const Key k = pattern(9);
    seen.watched = {k};
    HeldKey held = held_key(k, Inspecting<WipedKey<32>>(&seen));
    {
        const std::vector<HeldKey> holders(3, held);  // a log's handles, passed on to its tasks
    }
    EXPECT_EQ(seen.returned, 0);
    EXPECT_EQ(held->bytes, k);
    held.reset();
    EXPECT_EQ(seen.returned, 1);
    EXPECT_EQ(seen.leaked, 0);
    // A shared plain array hands its block back with the key in it: the check sees a leak.
    std::allocate_shared<Key>(Inspecting<Key>(&seen), k).reset();
    EXPECT_EQ(seen.leaked, 1);
}

TEST(SecretWipe, ScopedWipeClearsTheWholeBuffer) {
    std::string text(40, 'k');
    std::vector<uint32_t> words(5, 0xdeadbeef);
    {
        Wipe<std::string> wipe_text{text};
        Wipe<std::vector<uint32_t>> wipe_words{words};
    }
    EXPECT_EQ(text, std::string(40, '\0'));
    EXPECT_EQ(words, std::vector<uint32_t>(5, 0));  // every byte of each element, not the first fifth
}

}  // namespace
}  // namespace tarn
