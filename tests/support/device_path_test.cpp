/*
 * Checks the device path library on paths written out byte by byte. Small builders make single
 * nodes, Cat joins them, and Exact places the result in a heap block of its own size to hand to
 * the library. Results that come from the pool go through Take, which checks them against the
 * firmware model's block size, copies them and frees them, so that they can be compared as plain
 * bytes. Allocation failures are armed in the same firmware model, and its count of live blocks
 * shows whether a failing call left anything behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/support_fixture.h"
#include "support/device_path_lib.h"
#include "support/pool.h"
#include "tests/common/bytes.h"

namespace {

// Builds a well-formed node: the length covers the 4-byte header as well as the body and is stored
// low byte first. A PCI body of 2 bytes gives length 6, stored as 06 00.
Bytes Node(uint8_t type, uint8_t subtype, Bytes body) {
  const size_t length = 4 + body.size();
  Bytes node = {type, subtype, uint8_t(length & 0xFF), uint8_t(length >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}
// A node header with a length that does not match its bytes.
Bytes RawHeader(uint8_t type, uint8_t subtype, uint16_t length) {
  return {type, subtype, uint8_t(length & 0xFF), uint8_t(length >> 8)};
}
// A protocol on handles that have no device path.
constexpr EFI_GUID kOtherProtocolGuid = EFI_GUID_INIT(0x0DDBA11E, 0x1234, 0x4321, 0x80, 0, 0, 0, 0, 0, 0, 1);

// Ends the whole path. The builders do not add it, so each complete path has to name it.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
// Ends one instance and is followed by another. It is as long as kEnd, so swapping one for the
// other does not change the size of a path.
const Bytes kEndInstance = {0x7F, 0x01, 4, 0};
Bytes Acpi() { return Node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
// The node stores the function before the device, the reverse of the parameter order.
Bytes Pci(uint8_t device, uint8_t function = 0) { return Node(1, 1, {function, device}); }
Bytes Usb(uint8_t port) { return Node(3, 5, {port, 0}); }
// Three 16-bit fields, of which only the low byte of the port varies; 10 bytes with the header.
Bytes Sata(uint8_t port) { return Node(3, 0x12, {port, 0, 0xFF, 0xFF, 0, 0}); }
// A 32-bit namespace number and 8 identifier bytes; 16 bytes with the header.
Bytes Nvme(uint8_t nsid) { return Node(3, 0x17, {nsid, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}); }

// Joins the parts as they are, without checking them, so that malformed paths can be built too.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The bytes in a heap block of exactly their size, so that AddressSanitizer
// reports any read past the end.
class Exact {
 public:
  explicit Exact(const Bytes &bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size()]) {
    std::memcpy(data_.get(), bytes.data(), size_);
  }
  // The pointer is good only while this object lives. A temporary Exact inside a call lasts until
  // the end of the full expression, which is why it can be used inline below.
  EFI_DEVICE_PATH_PROTOCOL *path() const { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(data_.get()); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// Adds one helper to the shared firmware fixture, for results the caller has to free.
class DevicePathTest : public SupportTest {
 protected:
  // The contents of a pool path result (size from its bytes), which is then freed.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *result) {
    // Null becomes an empty result. A valid path has at least its 4-byte end node, so the two
    // cannot be confused, and a comparison with expected bytes fails without touching a null
    // pointer.
    if (result == nullptr) return {};
    EXPECT_TRUE(firmware_.IsLive(result));
    const size_t size = firmware_.BlockSize(result);
    // A result whose block is larger or smaller than the path in it fails here, even if its
    // leading bytes are right.
    EXPECT_EQ(DevicePathSize(result), size) << "result is not a valid path filling its block";
    Bytes bytes(reinterpret_cast<uint8_t *>(result), reinterpret_cast<uint8_t *>(result) + size);
    PoolFree(result);
    return bytes;
  }
};

TEST_F(DevicePathTest, ValidityFollowsTheNodeAndLimitRules) {
  struct Case {
    const char *what;
    Bytes bytes;
    UINTN limit;  // ~0 stands for the buffer size
    BOOLEAN valid;
  };
  // Cannot be 0, because a limit of 0 already means that there is no limit.
  const UINTN kBuffer = ~(UINTN)0;
  // The bad end node of length 5 has all its 5 bytes, so the length rule alone rejects it. Lengths
  // below 4 would not even cover the node's header. In the row without room for the end node, 2
  // bytes remain after the 6-byte PCI node, too few for a header. The last two rows bracket the
  // limit: 6 + 4 = 10 bytes pass with 10 and fail with 9.
  const Case cases[] = {
      {"empty path", kEnd, kBuffer, TRUE},
      {"empty path, no limit", kEnd, 0, TRUE},
      {"two nodes", Cat({Acpi(), Pci(0x1F, 2), kEnd}), kBuffer, TRUE},
      {"two instances", Cat({Pci(1), kEndInstance, Pci(2), kEnd}), kBuffer, TRUE},
      {"end node of length 5", Cat({RawHeader(0x7F, 0xFF, 5), Bytes{0}}), kBuffer, FALSE},
      {"end node of length 0", RawHeader(0x7F, 0xFF, 0), kBuffer, FALSE},
      {"zero-length node", Cat({RawHeader(1, 1, 0), kEnd}), kBuffer, FALSE},
      {"node of length 3", Cat({RawHeader(1, 1, 3), kEnd}), kBuffer, FALSE},
      {"end-of-instance of length 2", Cat({RawHeader(0x7F, 0x01, 2), kEnd}), kBuffer, FALSE},
      {"node running past the limit", Cat({RawHeader(1, 1, 0x4000), kEnd}), kBuffer, FALSE},
      {"no room left for the end node", Cat({Pci(1), Bytes{0x7F, 0xFF}}), kBuffer, FALSE},
      {"limit below 4", kEnd, 3, FALSE},
      {"limit exactly the size", Cat({Pci(1), kEnd}), 10, TRUE},
      {"limit one short", Cat({Pci(1), kEnd}), 9, FALSE},
  };
  for (const Case &c : cases) {
    Exact path(c.bytes);
    const UINTN limit = c.limit == kBuffer ? path.size() : c.limit;
    EXPECT_EQ(DevicePathIsValid(path.path(), limit), c.valid) << c.what;
  }
  EXPECT_FALSE(DevicePathIsValid(nullptr, 0));
}

TEST_F(DevicePathTest, SizeIncludesTheEndNodeAndIsZeroWhenInvalid) {
  EXPECT_EQ(DevicePathSize(Exact(kEnd).path()), 4u);
  // An end-of-instance node does not stop the count: both instances and both end nodes add up to
  // 32.
  EXPECT_EQ(DevicePathSize(Exact(Cat({Acpi(), Pci(2), kEndInstance, Usb(3), kEnd})).path()), 12u + 6 + 4 + 6 + 4);
  // No valid path has size 0, so 0 can stand for an invalid one.
  EXPECT_EQ(DevicePathSize(Exact(Cat({RawHeader(0x7F, 0xFF, 5), Bytes{0}})).path()), 0u);
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
}

TEST_F(DevicePathTest, DuplicateCopiesValidPathsOnly) {
  const Bytes bytes = Cat({Acpi(), Pci(3), kEnd});
  Exact path(bytes);
  EFI_DEVICE_PATH_PROTOCOL *copy = DevicePathDuplicate(path.path());
  // The copy has to be a block of its own, since Take frees it while the source remains in use.
  EXPECT_NE(copy, path.path());
  EXPECT_EQ(Take(copy), bytes);
  EXPECT_EQ(DevicePathDuplicate(Exact(Cat({RawHeader(1, 1, 0), kEnd})).path()), nullptr);
  EXPECT_EQ(DevicePathDuplicate(nullptr), nullptr);
}

// Only the first path loses its end node: 22 - 4 + 10 = 28 bytes in the first check. A null path
// counts as the empty path, so two nulls still give a lone end node.
TEST_F(DevicePathTest, AppendJoinsFirstWithoutItsEndToSecond) {
  const Bytes a = Cat({Acpi(), Pci(2), kEnd});
  const Bytes b = Cat({Usb(4), kEnd});
  Exact ea(a), eb(b), empty(kEnd);
  EXPECT_EQ(Take(DevicePathAppend(ea.path(), eb.path())), Cat({Acpi(), Pci(2), Usb(4), kEnd}));
  EXPECT_EQ(Take(DevicePathAppend(empty.path(), empty.path())), kEnd);
  EXPECT_EQ(Take(DevicePathAppend(ea.path(), empty.path())), a);
  EXPECT_EQ(Take(DevicePathAppend(empty.path(), eb.path())), b);
  EXPECT_EQ(Take(DevicePathAppend(nullptr, nullptr)), kEnd);
  EXPECT_EQ(Take(DevicePathAppend(nullptr, eb.path())), b);
  EXPECT_EQ(Take(DevicePathAppend(ea.path(), nullptr)), a);
}

// Unlike null, an invalid path on either side makes the whole call fail, and no partly built block
// may remain.
TEST_F(DevicePathTest, AppendOfAnInvalidPathIsNull) {
  Exact good(Cat({Pci(1), kEnd}));
  Exact bad(Cat({RawHeader(0x7F, 0xFF, 5), Bytes{0}}));
  EXPECT_EQ(DevicePathAppend(good.path(), bad.path()), nullptr);
  EXPECT_EQ(DevicePathAppend(bad.path(), good.path()), nullptr);
  EXPECT_EQ(DevicePathAppend(nullptr, bad.path()), nullptr);
  EXPECT_EQ(firmware_.LiveBlocks(), 0u);
}

TEST_F(DevicePathTest, AppendNodeAddsOneNodeByItsOwnLength) {
  const Bytes a = Cat({Acpi(), Pci(2), kEnd});
  Exact path(a);
  // The node is followed by unrelated bytes that must not be copied.
  Exact node(Cat({Sata(1), Pci(9)}));
  EXPECT_EQ(Take(DevicePathAppendNode(path.path(), node.path())), Cat({Acpi(), Pci(2), Sata(1), kEnd}));
  EXPECT_EQ(Take(DevicePathAppendNode(nullptr, node.path())), Cat({Sata(1), kEnd}));
  // A null node adds nothing, and the result is still a new copy that the caller frees.
  EXPECT_EQ(Take(DevicePathAppendNode(path.path(), nullptr)), a);
  EXPECT_EQ(Take(DevicePathAppendNode(nullptr, nullptr)), kEnd);
  // Its stated length of 2 is less than the header, so there is no whole node to copy.
  Exact short_node(RawHeader(1, 1, 2));
  EXPECT_EQ(DevicePathAppendNode(path.path(), short_node.path()), nullptr);
  EXPECT_EQ(firmware_.LiveBlocks(), 0u);
}

TEST_F(DevicePathTest, AppendInstanceAndNextInstanceRoundTrip) {
  const Bytes a = Cat({Acpi(), Pci(2), kEnd});
  const Bytes b = Cat({Usb(4), Usb(1), kEnd});
  Exact ea(a), eb(b);
  EFI_DEVICE_PATH_PROTOCOL *multi = DevicePathAppendInstance(ea.path(), eb.path());
  ASSERT_NE(multi, nullptr);
  // The end node of the first path becomes an end-of-instance node of the same size, so the total
  // is simply 22 + 16 = 38 bytes.
  const Bytes expected = Cat({Acpi(), Pci(2), kEndInstance, Usb(4), Usb(1), kEnd});
  ASSERT_EQ(firmware_.BlockSize(multi), expected.size());
  EXPECT_EQ(std::memcmp(multi, expected.data(), expected.size()), 0);

  // The calls move this cursor, while multi keeps the start of the block, which is needed for the
  // later comparison and for freeing it.
  EFI_DEVICE_PATH_PROTOCOL *cursor = multi;
  UINTN size = 99;
  // The returned copy closes with a full end node although the source has an end-of-instance node
  // there, so each piece is a valid path by itself.
  EXPECT_EQ(Take(DevicePathNextInstance(&cursor, &size)), a);
  EXPECT_EQ(size, a.size());
  // The cursor now points 22 bytes in, just past the end-of-instance node.
  EXPECT_EQ(cursor, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(multi) + a.size()));
  EXPECT_EQ(Take(DevicePathNextInstance(&cursor, &size)), b);
  EXPECT_EQ(size, b.size());
  // Null after the last instance tells a loop to stop, and one more call with it returns null and
  // size 0.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);
  // The source keeps its end-of-instance node.
  EXPECT_EQ(std::memcmp(multi, expected.data(), expected.size()), 0);
  PoolFree(multi);
}

TEST_F(DevicePathTest, AppendInstanceEdgeRules) {
  const Bytes a = Cat({Pci(2), kEnd});
  Exact ea(a), bad(Cat({RawHeader(1, 1, 1), kEnd}));
  EXPECT_EQ(Take(DevicePathAppendInstance(nullptr, ea.path())), a);
  // Appending an instance treats its arguments differently: a null first path gives a copy of the
  // second, but a null second path is an error. DevicePathAppend accepts null on both sides.
  EXPECT_EQ(DevicePathAppendInstance(ea.path(), nullptr), nullptr);
  EXPECT_EQ(DevicePathAppendInstance(ea.path(), bad.path()), nullptr);
  EXPECT_EQ(DevicePathAppendInstance(bad.path(), ea.path()), nullptr);
  EXPECT_EQ(DevicePathAppendInstance(nullptr, bad.path()), nullptr);
}

// An invalid path changes neither output. This differs from a null cursor and from a refused
// allocation, which both set the size to 0.
TEST_F(DevicePathTest, NextInstanceLeavesCursorAndSizeAloneOnAnInvalidPath) {
  Exact bad(Cat({Pci(1), RawHeader(0x7F, 0xFF, 8), Bytes{0, 0, 0, 0}}));
  EFI_DEVICE_PATH_PROTOCOL *cursor = bad.path();
  UINTN size = 77;
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(cursor, bad.path());
  EXPECT_EQ(size, 77u);
}

TEST_F(DevicePathTest, NextInstanceWithoutACursorGivesSizeZero) {
  UINTN size = 5;
  EXPECT_EQ(DevicePathNextInstance(nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EFI_DEVICE_PATH_PROTOCOL *cursor = nullptr;
  size = 5;
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

// The cursor stays on the instance that could not be copied, so the caller does not lose its
// place, and size 0 marks the failure.
TEST_F(DevicePathTest, NextInstanceKeepsTheCursorWhenThePoolRefuses) {
  Exact multi(Cat({Pci(1), kEndInstance, Pci(2), kEnd}));
  EFI_DEVICE_PATH_PROTOCOL *cursor = multi.path();
  UINTN size = 5;
  firmware_.FailAllocation(1);
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(cursor, multi.path());
  EXPECT_EQ(size, 0u);
}

TEST_F(DevicePathTest, EqualNeedsTwoValidPathsWithTheSameBytes) {
  Exact a(Cat({Pci(1), kEnd})), same(Cat({Pci(1), kEnd})), other(Cat({Pci(2), kEnd})),
      longer(Cat({Pci(1), Usb(1), kEnd}));
  // Both hold the same bytes, so a plain memory comparison would call them equal; validity has to
  // be checked first.
  Exact bad1(Cat({RawHeader(1, 1, 0), kEnd})), bad2(Cat({RawHeader(1, 1, 0), kEnd}));
  EXPECT_TRUE(DevicePathsEqual(a.path(), same.path()));
  EXPECT_FALSE(DevicePathsEqual(a.path(), other.path()));
  EXPECT_FALSE(DevicePathsEqual(a.path(), longer.path()));
  EXPECT_FALSE(DevicePathsEqual(a.path(), nullptr));
  // Two missing paths are not equal either, so a caller cannot take two failed lookups for a
  // match.
  EXPECT_FALSE(DevicePathsEqual(nullptr, nullptr));
  EXPECT_FALSE(DevicePathsEqual(bad1.path(), bad2.path()));
}

// An instance is dropped when it is a prefix of the single path, or the single path is a prefix of
// it. Pci(1) in the list goes for a single path that continues with Usb(7), and the instance with
// Pci(3) and Usb(1) goes for one that stops at Pci(3). The prefix counts whole nodes before the
// end node, so the empty path matches every instance.
TEST_F(DevicePathTest, RemoveMatchingInstancesDropsPrefixMatchesInEitherDirection) {
  const Bytes a = Cat({Acpi(), Pci(1), kEnd});
  const Bytes b = Cat({Acpi(), Pci(2), kEnd});
  const Bytes c = Cat({Acpi(), Pci(3), Usb(1), kEnd});
  // All rows share this path, so the function must leave its input unchanged and return a new
  // block.
  Exact multi(Cat({Acpi(), Pci(1), kEndInstance, Acpi(), Pci(2), kEndInstance, Acpi(), Pci(3), Usb(1), kEnd}));
  struct Case {
    const char *what;
    Bytes single;
    Bytes expected;  // empty: null result
  };
  const Case cases[] = {
      {"exact middle instance", b, Cat({Acpi(), Pci(1), kEndInstance, Acpi(), Pci(3), Usb(1), kEnd})},
      {"exact last instance", c, Cat({Acpi(), Pci(1), kEndInstance, Acpi(), Pci(2), kEnd})},
      {"instance is a prefix of the single path", Cat({Acpi(), Pci(1), Usb(7), kEnd}),
       Cat({Acpi(), Pci(2), kEndInstance, Acpi(), Pci(3), Usb(1), kEnd})},
      {"single path is a prefix of an instance", Cat({Acpi(), Pci(3), kEnd}),
       Cat({Acpi(), Pci(1), kEndInstance, Acpi(), Pci(2), kEnd})},
      {"shared prefix drops all", Cat({Acpi(), kEnd}), {}},
      {"the empty path is a prefix of every instance", kEnd, {}},
      {"no match", Cat({Pci(9), kEnd}),
       Cat({Acpi(), Pci(1), kEndInstance, Acpi(), Pci(2), kEndInstance, Acpi(), Pci(3), Usb(1), kEnd})},
  };
  for (const Case &k : cases) {
    Exact single(k.single);
    EFI_DEVICE_PATH_PROTOCOL *result = RemoveMatchingInstances(multi.path(), single.path());
    if (k.expected.empty()) {
      EXPECT_EQ(result, nullptr) << k.what;
      // EXPECT_EQ does not stop the test, so an unexpected block is still returned to the pool.
      PoolFree(result);
    } else {
      EXPECT_EQ(Take(result), k.expected) << k.what;
    }
  }
  // Removing the only instance leaves nothing, which is reported as null and not as an empty path.
  EXPECT_EQ(Take(RemoveMatchingInstances(Exact(a).path(), Exact(a).path())), Bytes{});
}

// Without a usable list the result is null. Without a usable single path nothing can match, and
// the caller gets a full copy of the list.
TEST_F(DevicePathTest, RemoveMatchingInstancesOfNullOrInvalidPaths) {
  const Bytes multi_bytes = Cat({Pci(1), kEndInstance, Pci(2), kEnd});
  Exact multi(multi_bytes), bad(Cat({RawHeader(1, 1, 0), kEnd})), single(Cat({Pci(1), kEnd}));
  EXPECT_EQ(RemoveMatchingInstances(nullptr, single.path()), nullptr);
  EXPECT_EQ(RemoveMatchingInstances(bad.path(), single.path()), nullptr);
  EXPECT_EQ(Take(RemoveMatchingInstances(multi.path(), nullptr)), multi_bytes);
  EXPECT_EQ(Take(RemoveMatchingInstances(multi.path(), bad.path())), multi_bytes);
}

// This is stricter than the prefix rule for removal. Acpi alone is not present although two
// instances start with it, Pci(2) followed by Usb(3) would have to cross an instance boundary, and
// the empty path matches nothing here.
TEST_F(DevicePathTest, InstanceIsPresentNeedsAWholeInstance) {
  Exact multi(Cat({Acpi(), Pci(1), kEndInstance, Acpi(), Pci(2), kEndInstance, Usb(3), kEnd}));
  struct Case {
    Bytes single;
    BOOLEAN present;
  };
  const Case cases[] = {
      {Cat({Acpi(), Pci(1), kEnd}), TRUE},
      {Cat({Acpi(), Pci(2), kEnd}), TRUE},  // ends in an end-of-instance node in the multi-instance path
      {Cat({Usb(3), kEnd}), TRUE},
      {Cat({Acpi(), kEnd}), FALSE},  // a prefix only
      {Cat({Acpi(), Pci(2), Usb(3), kEnd}), FALSE},
      {kEnd, FALSE},
  };
  for (const Case &c : cases) EXPECT_EQ(InstanceIsPresent(multi.path(), Exact(c.single).path()), c.present);
  EXPECT_FALSE(InstanceIsPresent(nullptr, Exact(Cat({Usb(3), kEnd})).path()));
  EXPECT_FALSE(InstanceIsPresent(multi.path(), nullptr));
}

TEST_F(DevicePathTest, UsbNodeIsFoundInAnyInstance) {
  // The USB node stands in the second instance, so the search has to go on past the
  // end-of-instance node.
  EXPECT_TRUE(DevicePathHasUsbNode(Exact(Cat({Pci(1), kEndInstance, Pci(2), Usb(1), kEnd})).path()));
  EXPECT_FALSE(DevicePathHasUsbNode(Exact(Cat({Pci(1), Sata(0), kEnd})).path()));
  // The USB node comes before the bad end node, so a search that stopped at the first hit would
  // answer TRUE. The whole path has to be valid.
  EXPECT_FALSE(DevicePathHasUsbNode(Exact(Cat({Usb(1), RawHeader(0x7F, 0xFF, 6), Bytes{0, 0}})).path()));
  EXPECT_FALSE(DevicePathHasUsbNode(nullptr));
}

TEST_F(DevicePathTest, FindSataAndNvmeGiveTheFirstWellFormedNode) {
  // The bare 4-byte header has the SATA type and subtype and is a valid node to step over, but it
  // is too short to hold the SATA fields.
  Exact path(Cat({Pci(0x17), RawHeader(3, 0x12, 4), Sata(2), Sata(5), Nvme(1), kEnd}));
  const uint8_t *base = reinterpret_cast<const uint8_t *>(path.path());
  const SATA_DEVICE_PATH *sata = nullptr;
  ASSERT_TRUE(DevicePathFindSataNode(path.path(), &sata));
  // The 6-byte PCI node and the 4-byte short node put the first usable SATA node at offset 10. The
  // result points into the caller's path and is not a copy.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(sata), base + 6 + 4) << "the short SATA node is skipped";
  const UINT16 port = sata->HBAPortNumber;  // packed: read by value
  EXPECT_EQ(port, 2u);
  // The output is optional for callers who only need to know whether such a node exists.
  EXPECT_TRUE(DevicePathFindSataNode(path.path(), nullptr));
  const NVME_NAMESPACE_DEVICE_PATH *nvme = nullptr;
  ASSERT_TRUE(DevicePathFindNvmeNode(path.path(), &nvme));
  const UINT32 namespace_id = nvme->NamespaceId;
  EXPECT_EQ(namespace_id, 1u);

  Exact none(Cat({Pci(1), Usb(2), kEnd}));
  // A known address, to show that a failed search does not write to the output.
  const SATA_DEVICE_PATH *untouched = reinterpret_cast<const SATA_DEVICE_PATH *>(base);
  EXPECT_FALSE(DevicePathFindSataNode(none.path(), &untouched));
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(untouched), base);
  EXPECT_FALSE(DevicePathFindNvmeNode(none.path(), nullptr));
  EXPECT_FALSE(DevicePathFindSataNode(nullptr, nullptr));
}

TEST_F(DevicePathTest, HandleDevicePathIsTheInstalledInterfaceItself) {
  Exact path(Cat({Pci(1), kEnd}));
  EFI_HANDLE with_path = firmware_.Install(gEfiDevicePathProtocolGuid, path.path());
  EFI_HANDLE without_path = firmware_.Install(kOtherProtocolGuid, nullptr);
  // The pointer belongs to whoever installed the protocol, so callers must not free it. The
  // allocation count at the end confirms that no copy is made.
  EXPECT_EQ(HandleDevicePath(with_path), path.path());
  EXPECT_EQ(HandleDevicePath(without_path), nullptr);
  EXPECT_EQ(HandleDevicePath(nullptr), nullptr);
  EXPECT_EQ(firmware_.Allocations(), 0u);
}

Bytes FileNode(const std::u16string &name) {
  // c_str() ends in a terminator that size() leaves out, hence the + 1; each character takes 2
  // bytes. "x.efi" gives a body of 12 bytes and a node of 16.
  Bytes body(reinterpret_cast<const uint8_t *>(name.c_str()),
             reinterpret_cast<const uint8_t *>(name.c_str()) + (name.size() + 1) * 2);
  return Node(4, 4, body);
}

TEST_F(DevicePathTest, PathForFileAppendsOneFilePathNode) {
  Exact device(Cat({Acpi(), Pci(0x1F, 2), Sata(0), kEnd}));
  EFI_HANDLE handle = firmware_.Install(gEfiDevicePathProtocolGuid, device.path());
  EFI_HANDLE bare = firmware_.Install(kOtherProtocolGuid, nullptr);
  const std::u16string name = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
  const Bytes node = FileNode(name);
  ASSERT_EQ(node.size(), 4 + (name.size() + 1) * 2);
  EXPECT_EQ(Take(DevicePathForFile(handle, name.c_str())), Cat({Acpi(), Pci(0x1F, 2), Sata(0), node, kEnd}));
  // No handle, or a handle without a device path, still gives a result: the file node alone.
  EXPECT_EQ(Take(DevicePathForFile(nullptr, name.c_str())), Cat({node, kEnd}));
  // An empty name is allowed and still carries its terminator, so its node is 6 bytes long.
  EXPECT_EQ(Take(DevicePathForFile(bare, u"")), Cat({FileNode(u""), kEnd}));
  // A null name is an error, unlike an empty one.
  EXPECT_EQ(DevicePathForFile(handle, nullptr), nullptr);
}

TEST_F(DevicePathTest, PathForFileRefusesANameTooLongForOneNode) {
  // 4 + (32765 + 1) * 2 = 65536 bytes: one byte more than a node can say.
  const std::u16string longest(32764, u'a'), too_long(32765, u'a');
  // The longest name makes a node of 4 + 32765 * 2 = 65534 bytes, which still fits the 16-bit
  // length field. The end node adds the last 4.
  EXPECT_EQ(Take(DevicePathForFile(nullptr, longest.c_str())).size(), 4u + 32765 * 2 + 4);
  EXPECT_EQ(DevicePathForFile(nullptr, too_long.c_str()), nullptr);
}

TEST_F(DevicePathTest, PathForFileIsNullWhenThePoolRefuses) {
  // The call needs at least two allocations, so each of the first two is refused in turn. When the
  // second fails, the block from the first has to be released, which the live block count checks.
  for (size_t k = 1; k <= 2; ++k) {
    firmware_.FailAllocation(k);
    EXPECT_EQ(DevicePathForFile(nullptr, u"x.efi"), nullptr) << "allocation " << k;
    EXPECT_EQ(firmware_.LiveBlocks(), 0u);
    // Clears the refusal before the next round and before the fixture is torn down.
    firmware_.FailAllocation(0);
  }
}

}  // namespace
