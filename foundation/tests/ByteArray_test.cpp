#include "foundation/qvstd/ByteArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using qvstd::ByteArray;

std::vector<unsigned char> Iota(std::size_t n, unsigned char start = 0)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        v[i] = static_cast<unsigned char>(start + i);
    }
    return v;
}

template <typename T>
std::string Printed(const T& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(ByteArrayTest, ConstructorsCopyTheBytes)
{
    std::vector<unsigned char> source = {1, 2, 3};
    ByteArray fromPointer(source.data(), source.size());
    ByteArray fromVector(source);
    ByteArray fromBytes = ByteArray::FromBytes(source.data(), source.size());
    source[0] = 99;  // a later change of the source must not show through
    for (const ByteArray* a : {&fromPointer, &fromVector, &fromBytes})
    {
        ASSERT_EQ(a->Size(), 3u);
        EXPECT_EQ(a->ToVector(), (std::vector<unsigned char>{1, 2, 3}));
    }
    EXPECT_FALSE(fromPointer.SharesBlockWith(fromVector));
}

TEST(ByteArrayTest, ZeroSizeHoldsNoBlock)
{
    const ByteArray cases[] = {ByteArray(), ByteArray(nullptr, 0), ByteArray(std::vector<unsigned char>{}),
                               ByteArray(0, ByteArray::ZeroFilled), ByteArray(0, ByteArray::Uninitialized)};
    for (const auto& a : cases)
    {
        EXPECT_TRUE(a.IsEmpty());
        EXPECT_EQ(a.Size(), 0u);
        EXPECT_EQ(a.Data(), nullptr);
        EXPECT_EQ(ByteArray::CopyBytes("x", 0), nullptr);
    }
}

TEST(ByteArrayTest, ZeroFilledAndAllocated)
{
    ByteArray zeros(5, ByteArray::ZeroFilled);
    EXPECT_EQ(zeros.ToVector(), std::vector<unsigned char>(5, 0));

    ByteArray a(std::vector<unsigned char>{1, 2});
    const ByteArray shared = ByteArray::Share(a);
    a.Allocate(7);
    EXPECT_EQ(a.Size(), 7u);
    EXPECT_NE(a.Data(), nullptr);
    EXPECT_FALSE(a.SharesBlockWith(shared)) << "Allocate must not write into the shared block";
    EXPECT_EQ(shared.ToVector(), (std::vector<unsigned char>{1, 2}));
}

TEST(ByteArrayTest, CopyConstructionAndAssignmentCopyShareDoesNot)
{
    const ByteArray original(Iota(4));
    ByteArray copied(original);
    ByteArray assigned;
    assigned = original;
    ByteArray shared = ByteArray::Share(original);

    EXPECT_FALSE(copied.SharesBlockWith(original));
    EXPECT_FALSE(assigned.SharesBlockWith(original));
    EXPECT_TRUE(shared.SharesBlockWith(original));
    EXPECT_EQ(copied, original);
    EXPECT_EQ(assigned, original);
    EXPECT_EQ(shared, original);
}

TEST(ByteArrayTest, CopyFromShareFlagTable)
{
    struct Case
    {
        const char* name;
        bool useInt;
        bool boolFlag;
        int intFlag;
        bool expectShared;
    };
    const Case cases[] = {
        {"bool true", false, true, 0, true}, {"bool false", false, false, 0, false}, {"int 1", true, false, 1, true},
        {"int 0", true, false, 0, false},    {"int 2", true, false, 2, false},       {"int -1", true, false, -1, false},
    };
    const ByteArray source(Iota(3, 10));
    for (const auto& c : cases)
    {
        ByteArray target(Iota(8));
        if (c.useInt)
        {
            target.CopyFrom(source, c.intFlag);
        }
        else
        {
            target.CopyFrom(source, c.boolFlag);
        }
        EXPECT_EQ(target.SharesBlockWith(source), c.expectShared) << c.name;
        EXPECT_EQ(target, source) << c.name;
    }
}

TEST(ByteArrayTest, DeepCopyOfItselfChangesNothing)
{
    ByteArray a(Iota(3));
    const auto* before = a.Data();
    a.DeepCopy(a);
    EXPECT_EQ(a.Data(), before);
    EXPECT_EQ(a.ToVector(), Iota(3));

    ByteArray b;
    b.DeepCopy(a);
    EXPECT_FALSE(b.SharesBlockWith(a));
    EXPECT_EQ(b, a);
}

TEST(ByteArrayTest, AssignFromOwnBytes)
{
    ByteArray a(Iota(6));
    a.Assign(a.Data() + 2, 3);  // source lies inside the block being replaced
    EXPECT_EQ(a.ToVector(), (std::vector<unsigned char>{2, 3, 4}));
    a.AssignFrom(a);
    EXPECT_EQ(a.ToVector(), (std::vector<unsigned char>{2, 3, 4}));
}

TEST(ByteArrayTest, MoveLeavesSourceEmpty)
{
    ByteArray a(Iota(3));
    const auto* block = a.Data();
    ByteArray b(std::move(a));
    EXPECT_EQ(b.Data(), block);
    EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(a.Size(), 0u);

    ByteArray c;
    c = std::move(b);
    EXPECT_EQ(c.Data(), block);
    EXPECT_TRUE(b.IsEmpty());  // NOLINT(bugprone-use-after-move)
}

TEST(ByteArrayTest, AppendAndConcatLeaveSharedBlocksAlone)
{
    ByteArray a(std::vector<unsigned char>{1, 2});
    const ByteArray sharedWithA = ByteArray::Share(a);
    const ByteArray b(std::vector<unsigned char>{3});

    EXPECT_EQ(ByteArray::Concat(a, b).ToVector(), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(ByteArray::Concat(ByteArray(), b).ToVector(), (std::vector<unsigned char>{3}));
    EXPECT_TRUE(ByteArray::Concat(ByteArray(), ByteArray()).IsEmpty());

    a.Append(b);
    EXPECT_EQ(a.ToVector(), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(sharedWithA.ToVector(), (std::vector<unsigned char>{1, 2}));
    a.Append(ByteArray());
    EXPECT_EQ(a.Size(), 3u);
}

TEST(ByteArrayTest, EqualsTable)
{
    const ByteArray noBlock;
    const ByteArray otherNoBlock = ByteArray::Adopt(3, nullptr);
    const ByteArray abc = ByteArray::FromString("abc");
    struct Case
    {
        const char* name;
        ByteArray a;
        ByteArray b;
        bool equal;
    };
    const Case cases[] = {
        {"both without block", noBlock, otherNoBlock, true},
        {"block vs none", abc, noBlock, false},
        {"same bytes", abc, ByteArray::FromString("abc"), true},
        {"shared block", abc, ByteArray::Share(abc), true},
        {"different last byte", abc, ByteArray::FromString("abd"), false},
        {"prefix", abc, ByteArray::FromString("ab"), false},
        {"zeros vs empty", ByteArray(2, ByteArray::ZeroFilled), noBlock, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.a.Equals(c.b), c.equal) << c.name;
        EXPECT_EQ(c.b.Equals(c.a), c.equal) << c.name;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    }
}

TEST(ByteArrayTest, OrdersLexicographically)
{
    std::map<ByteArray, int> m;
    m[ByteArray::FromString("b")] = 2;
    m[ByteArray::FromString("ab")] = 1;
    m[ByteArray()] = 0;
    std::vector<int> order;
    for (const auto& [k, v] : m)
    {
        order.push_back(v);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ByteArrayTest, PrintTable)
{
    struct Case
    {
        std::size_t size;
        std::string expected;
    };
    std::string all32 = "{0x";
    for (int i = 0; i < 32; ++i)
    {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", i);
        all32 += buf;
    }
    all32 += "}";
    const Case cases[] = {
        {0, "{}"}, {1, "{0x00}"}, {2, "{0x0001}"}, {32, all32}, {33, "{33 bytes}"}, {4096, "{4096 bytes}"},
    };
    for (const auto& c : cases)
    {
        const ByteArray a(Iota(c.size));
        EXPECT_EQ(Printed(a), c.expected) << "size " << c.size;
        std::ostringstream viaPrint;
        a.Print(viaPrint);
        EXPECT_EQ(viaPrint.str(), c.expected) << "size " << c.size;
    }
    EXPECT_EQ(Printed(ByteArray(std::vector<unsigned char>{0x01, 0xAB})), "{0x01ab}");
}

TEST(ByteArrayTest, SecretsPrintOnlyTheirLength)
{
    // A 16-byte key would print in full through the ordinary text form.
    const ByteArray key(std::vector<unsigned char>(16, 0xA5));
    ASSERT_NE(Printed(key).find("a5a5"), std::string::npos);

    const qvstd::SecretByteArray secret(key);
    std::ostringstream lengthOnly;
    key.PrintLengthOnly(lengthOnly);
    EXPECT_EQ(lengthOnly.str(), "{16 bytes}");
    EXPECT_EQ(Printed(secret), "{16 bytes}");
    EXPECT_EQ(Printed(qvstd::SecretByteArray()), "{0 bytes}");
    EXPECT_EQ(secret.Get(), key);
}

TEST(ByteArrayTest, SecretComparison)
{
    const qvstd::SecretByteArray a(ByteArray::FromString("secret"));
    EXPECT_EQ(a, qvstd::SecretByteArray(ByteArray::FromString("secret")));
    EXPECT_NE(a, qvstd::SecretByteArray(ByteArray::FromString("secreT")));
    EXPECT_NE(a, qvstd::SecretByteArray(ByteArray::FromString("secre")));
    EXPECT_EQ(qvstd::SecretByteArray(), qvstd::SecretByteArray());
}

// A block whose deleter records what it held when it was freed.
struct WatchedBlock
{
    explicit WatchedBlock(const std::string& content)
    {
        auto* raw = new unsigned char[content.size()];
        std::memcpy(raw, content.data(), content.size());
        const std::size_t size = content.size();
        block = ByteArray::Block(raw, [state = state, size](unsigned char* p) {
            state->freed = true;
            state->atFree.assign(reinterpret_cast<const char*>(p), size);
            delete[] p;
        });
        bytes = ByteArray::Adopt(content.size(), block);
        block.reset();
    }
    struct State
    {
        bool freed = false;
        std::string atFree;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    ByteArray::Block block;
    ByteArray bytes;
};

TEST(ByteArrayTest, SecretsAreWipedWhenLetGo)
{
    const std::string zeros(6, '\0');
    {
        SCOPED_TRACE("destruction");
        WatchedBlock watched("secret");
        {
            const qvstd::SecretByteArray secret(std::move(watched.bytes));
        }
        EXPECT_TRUE(watched.state->freed);
        EXPECT_EQ(watched.state->atFree, zeros);
    }
    {
        SCOPED_TRACE("assignment and clear");
        WatchedBlock first("secret");
        WatchedBlock second("SECRET");
        qvstd::SecretByteArray secret(std::move(first.bytes));
        secret = qvstd::SecretByteArray(std::move(second.bytes));
        EXPECT_EQ(first.state->atFree, zeros);
        EXPECT_FALSE(second.state->freed);
        const qvstd::SecretByteArray copy(secret);
        EXPECT_EQ(copy.Get().ToString(), "SECRET");
        secret.Clear();
        EXPECT_TRUE(secret.IsEmpty());
        EXPECT_EQ(second.state->atFree, zeros);
        EXPECT_EQ(copy.Get().ToString(), "SECRET");
    }
    {
        SCOPED_TRACE("a block still shared elsewhere stays intact");
        WatchedBlock watched("secret");
        {
            const qvstd::SecretByteArray secret(ByteArray::Share(watched.bytes));
        }
        EXPECT_FALSE(watched.state->freed);
        EXPECT_EQ(watched.bytes.ToString(), "secret");
        watched.bytes = ByteArray();
        EXPECT_EQ(watched.state->atFree, "secret");
    }
}

TEST(ByteArrayTest, WrapperHoldsOneArray)
{
    qvstd::ByteArrayWrapper w(ByteArray::FromString("hi"));
    EXPECT_EQ(w.Size(), 2u);
    EXPECT_FALSE(w.IsEmpty());
    EXPECT_TRUE(w.Equals(qvstd::ByteArrayWrapper("hi", 2)));
    EXPECT_EQ(Printed(w), "{0x6869}");
    w.SetByteArray(ByteArray());
    EXPECT_TRUE(w.IsEmpty());
}

TEST(ByteArrayTest, FromBase64)
{
    EXPECT_EQ(qvstd::ByteArrayFromBase64("TWFu").ToString(), "Man");
    EXPECT_TRUE(qvstd::ByteArrayFromBase64("").IsEmpty());
    EXPECT_TRUE(qvstd::ByteArrayFromBase64("T").IsEmpty());
}

}  // namespace
