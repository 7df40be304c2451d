/*
 * Checks how handles pack a type, a check number and a slot index, and how a handle table gives
 * out, frees and reuses its slots. An allocation stamps the object with a check number, and a
 * lookup accepts a handle only while that number matches the object in the slot. The fixture runs
 * on eight slots in its own array; separate tests cover tables without caller storage, lowest-slot
 * allocation and growth. The last test covers the linked handle list, whose nodes belong to the
 * caller.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/core.h"

namespace {

// The table is told just the object's size and writes the check number at its start, so check must
// stay the first field.
struct Thing {
    int32_t check;
    int32_t value;
    char payload[40];
};

class HandleTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitHandleTable(&table, HTYPE_GRAPH, 8, storage), 0); }
    // Frees whatever a test left allocated before the table ends. Slots that are already free are
    // released too, which has no effect.
    void TearDown() override {
        for (int i = 0; i < table.capacity; ++i) HandleTableRelease(&table, i);
        EndHandleTable(&table);
    }
    Handle Create(int value = 0) {
        void* object = nullptr;
        Handle h = HandleTableAllocate(&table, sizeof(Thing), &object);
        if (h != -1) static_cast<Thing*>(object)->value = value;
        return h;
    }
    void* storage[8];
    HandleTable table;
};

TEST(HandleEncoding, LayoutOfTypeCheckAndIndex) {
    // The index 3 fills the low 16 bits and the check 5 starts at bit 16 (0x50000); the remaining
    // 0x20000000 comes from the type.
    EXPECT_EQ(MakeHandle(HTYPE_FONT, 5, 3), 537198595);
    EXPECT_EQ(MakeHandle(HTYPE_FONT, 5, 3), 0x20050003);
    // The largest check (11 bits) and index (16 bits) must not spill into their neighbours or the
    // sign bit, which stays clear in a valid handle.
    Handle h = MakeHandle(HTYPE_INDEXBUFFER, 2047, 0xFFFF);
    EXPECT_GT(h, 0);
    EXPECT_EQ(HandleTypeOf(h), HTYPE_INDEXBUFFER);
    EXPECT_EQ(HandleCheckOf(h), 2047);
    EXPECT_EQ(HandleIndexOf(h), 0xFFFF);
}

TEST_F(HandleTableTest, ObjectIsClearedAndCarriesItsCheck) {
    MemStats before = MemGetStats();
    void* object = nullptr;
    Handle h = HandleTableAllocate(&table, sizeof(Thing), &object);
    ASSERT_NE(h, -1);
    const Thing* thing = static_cast<const Thing*>(object);
    EXPECT_EQ(thing->check, HandleCheckOf(h));
    for (char c : thing->payload) EXPECT_EQ(c, 0);
    EXPECT_EQ(MemGetStats().totalSize - before.totalSize, static_cast<int>(sizeof(Thing)));
    EXPECT_EQ(HandleTableGet(&table, h), object);
    HandleTableRelease(&table, HandleIndexOf(h));
    EXPECT_EQ(MemGetStats().blockCount, before.blockCount);
}

TEST_F(HandleTableTest, ValidationRejectsBadHandles) {
    Handle h = Create(1);
    ASSERT_NE(h, -1);
    Handle other = Create(2);
    HandleTableRelease(&table, HandleIndexOf(other));
    // Here h sits in slot 0, other has left slot 1, and slot 5 was never used. Index 8 is the
    // first past the end. The modulo keeps the wrong check within its 11 bits, so the type stays
    // right and the check alone is at fault.
    struct Case {
        Handle h;
        bool valid;
        const char* what;
    } cases[] = {
        {h, true, "live"},
        {-1, false, "no handle"},
        {0, false, "zero"},
        {MakeHandle(HTYPE_FONT, HandleCheckOf(h), HandleIndexOf(h)), false, "font handle"},
        {MakeHandle(HTYPE_GRAPH, (HandleCheckOf(h) + 1) % 2048, HandleIndexOf(h)), false, "wrong check"},
        {other, false, "deleted"},
        {MakeHandle(HTYPE_GRAPH, HandleCheckOf(h), 8), false, "past capacity"},
        {MakeHandle(HTYPE_GRAPH, HandleCheckOf(h), 5), false, "free slot"},
        {static_cast<Handle>(static_cast<uint32_t>(h) | 0x80000000u), false, "negative"},
    };
    for (const Case& c : cases) EXPECT_EQ(HandleTableGet(&table, c.h) != nullptr, c.valid) << c.what;
}

TEST_F(HandleTableTest, StaleHandleRejectedAfterSlotReuse) {
    for (int i = 0; i < 8; ++i) ASSERT_NE(Create(i), -1);
    // Taken while slot 3 is still occupied. The table is full, so the next object can go nowhere
    // but there.
    Handle old = HandleTableHandleOf(&table, 3);
    HandleTableRelease(&table, 3);
    Handle reused = Create(99);
    EXPECT_EQ(HandleIndexOf(reused), 3);
    EXPECT_EQ(HandleTableGet(&table, old), nullptr);
    EXPECT_EQ(static_cast<Thing*>(HandleTableGet(&table, reused))->value, 99);
}

TEST_F(HandleTableTest, AppendsUntilFilledThenReusesLowestFreeSlot) {
    Handle a = Create();
    Handle b = Create();
    HandleTableRelease(&table, HandleIndexOf(a));
    // Not yet filled to its end: the hole at 0 stays, new objects append.
    EXPECT_EQ(HandleIndexOf(Create()), 2);
    // The area ends one past the highest slot in use: slots 1 and 2 are taken, which gives 3
    // despite the hole at 0.
    EXPECT_EQ(table.area, 3);
    while (table.area < table.capacity) ASSERT_NE(Create(), -1);
    EXPECT_EQ(table.count, 7);
    EXPECT_EQ(HandleIndexOf(Create()), 0);
    EXPECT_EQ(table.count, 8);
    // Full: refused rather than scanning past the end.
    EXPECT_EQ(Create(), -1);
    HandleTableRelease(&table, 5);
    HandleTableRelease(&table, 2);
    // Slot 5 was freed first, yet 2 comes back first: the choice goes by index, not by order of
    // release.
    EXPECT_EQ(HandleIndexOf(Create()), 2);
    EXPECT_EQ(HandleIndexOf(Create()), 5);
    (void)b;
}

TEST_F(HandleTableTest, ReleasingTopSlotShrinksAreaPastFreeSlots) {
    for (int i = 0; i < 5; ++i) ASSERT_NE(Create(), -1);
    HandleTableRelease(&table, 1);
    HandleTableRelease(&table, 2);
    EXPECT_EQ(table.area, 5);
    HandleTableRelease(&table, 3);
    EXPECT_EQ(table.area, 5);
    HandleTableRelease(&table, 4);
    // Slot 4 alone held the area at 5. Once it goes, the area drops past the free slots 3, 2 and 1
    // to just above slot 0.
    EXPECT_EQ(table.area, 1);
    EXPECT_EQ(table.count, 1);
    HandleTableRelease(&table, 0);
    EXPECT_EQ(table.area, 0);
    EXPECT_EQ(table.count, 0);
    // Releasing a free slot changes nothing.
    HandleTableRelease(&table, 0);
    EXPECT_EQ(table.count, 0);
}

TEST_F(HandleTableTest, CheckNumberWrapsAfter2048Creations) {
    Handle first = Create();
    HandleTableRelease(&table, HandleIndexOf(first));
    // Creation i after the first carries the first check plus i, modulo 2048. Slot and type stay
    // the same, so the handle differs up to i = 2047 and is equal again at 2048.
    for (int i = 1; i <= 2048; ++i) {
        Handle h = Create();
        ASSERT_EQ(HandleIndexOf(h), 0);
        if (i < 2048) {
            ASSERT_NE(h, first) << i;
            ASSERT_EQ(HandleTableGet(&table, first), nullptr) << i;
        } else {
            EXPECT_EQ(h, first);
            EXPECT_NE(HandleTableGet(&table, first), nullptr);
        }
        if (i < 2048) HandleTableRelease(&table, 0);
    }
}

// The delete callback receives nothing but a handle, so the table and the record of calls are
// reached through globals.
std::vector<Handle> g_Deleted;
HandleTable* g_DeleteTable = nullptr;
int DeleteThing(Handle h) {
    if (HandleTableGet(g_DeleteTable, h) == nullptr) return -1;
    g_Deleted.push_back(h);
    HandleTableRelease(g_DeleteTable, HandleIndexOf(h));
    return 0;
}

TEST_F(HandleTableTest, DeleteAllPassesRebuiltHandles) {
    std::vector<Handle> live;
    for (int i = 0; i < 6; ++i) live.push_back(Create());
    HandleTableRelease(&table, 2);
    live.erase(live.begin() + 2);
    g_Deleted.clear();
    g_DeleteTable = &table;
    HandleTableDeleteAll(&table, DeleteThing);
    // The handles were stored in slot order, 0, 1, 3, 4, 5, so this also fixes that the table is
    // walked upwards and the free slot skipped.
    EXPECT_EQ(g_Deleted, live);
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(table.area, 0);
}

TEST(FontRule, LowestFreeSlotAndCheckReuse) {
    HandleTable fonts;
    ASSERT_EQ(InitHandleTable(&fonts, HTYPE_FONT, 40, nullptr), 0);
    EXPECT_EQ(fonts.ownsSlots, 1);
    std::vector<Handle> hs;
    // A check of -1 takes the next number from the table's counter; another value is used as
    // given.
    for (int i = 0; i < 40; ++i) hs.push_back(HandleTableAllocateLowest(&fonts, 16, nullptr, -1));
    EXPECT_EQ(HandleIndexOf(hs[39]), 39);
    EXPECT_EQ(HandleTableAllocateLowest(&fonts, 16, nullptr, -1), -1);
    HandleTableRelease(&fonts, 7);
    HandleTableRelease(&fonts, 3);
    // Lowest free slot, given check number, counter untouched.
    int counter = fonts.nextCheck;
    // Slot and check come from different old handles: slot 3 is the lowest free one, while the
    // check is that of slot 7.
    Handle again = HandleTableAllocateLowest(&fonts, 16, nullptr, HandleCheckOf(hs[7]));
    EXPECT_EQ(HandleIndexOf(again), 3);
    EXPECT_EQ(HandleCheckOf(again), HandleCheckOf(hs[7]));
    EXPECT_EQ(fonts.nextCheck, counter);
    Handle next = HandleTableAllocateLowest(&fonts, 16, nullptr, -1);
    EXPECT_EQ(HandleIndexOf(next), 7);
    EXPECT_EQ(HandleCheckOf(next), counter);
    EXPECT_EQ(HandleTypeOf(next), HTYPE_FONT);
    for (int i = 0; i < 40; ++i) HandleTableRelease(&fonts, i);
    MemStats before = MemGetStats();
    EndHandleTable(&fonts);
    // With the objects already released, the one block that goes here is the slot array the table
    // allocated for itself.
    EXPECT_EQ(MemGetStats().blockCount, before.blockCount - 1);
}

TEST(GrowingTable, KeepsObjectsAndAddsFreeSlots) {
    HandleTable models;
    ASSERT_EQ(InitHandleTable(&models, HTYPE_MODEL, 0, nullptr), 0);
    EXPECT_EQ(HandleTableAllocate(&models, 8, nullptr), -1);
    ASSERT_EQ(GrowHandleTable(&models, 2), 0);
    Handle a = HandleTableAllocate(&models, 8, nullptr);
    Handle b = HandleTableAllocate(&models, 8, nullptr);
    ASSERT_EQ(GrowHandleTable(&models, 64), 0);
    EXPECT_NE(HandleTableGet(&models, a), nullptr);
    EXPECT_NE(HandleTableGet(&models, b), nullptr);
    // A null pointer marks a free slot, so the added ones must be cleared before an allocation
    // looks at them.
    for (int i = 2; i < 64; ++i) EXPECT_EQ(models.slots[i], nullptr);
    EXPECT_EQ(HandleIndexOf(HandleTableAllocate(&models, 8, nullptr)), 2);
    for (int i = 0; i < 64; ++i) HandleTableRelease(&models, i);
    EndHandleTable(&models);
}

TEST(HandleList, SentinelsLinkingAndRemoval) {
    HandleListNode first, last, a, b, c;
    InitHandleList(&first, &last);
    EXPECT_EQ(first.handle, -1);
    EXPECT_EQ(first.prev, nullptr);
    EXPECT_EQ(last.next, nullptr);
    EXPECT_EQ(first.next, &last);
    EXPECT_EQ(last.prev, &first);
    int x = 0;
    AddHandleList(&first, &a, 10, &x);
    AddHandleList(&a, &c, 30, nullptr);
    // Insertion is directly behind the given node, so b, added after c, still lands between a and
    // c.
    AddHandleList(&a, &b, 20, nullptr);
    auto walk = [&] {
        std::vector<Handle> seen;
        // Stops at the closing sentinel, the one node reached whose next is null. Only next links
        // are followed, so the prev links are checked separately.
        for (HandleListNode* n = first.next; n->next != nullptr; n = n->next) seen.push_back(n->handle);
        return seen;
    };
    EXPECT_EQ(walk(), (std::vector<Handle>{10, 20, 30}));
    EXPECT_EQ(a.data, &x);
    RemoveHandleList(&b);
    EXPECT_EQ(walk(), (std::vector<Handle>{10, 30}));
    EXPECT_EQ(c.prev, &a);
    RemoveHandleList(&a);
    RemoveHandleList(&c);
    EXPECT_EQ(walk(), std::vector<Handle>{});
    EXPECT_EQ(last.prev, &first);
}

}  // namespace
