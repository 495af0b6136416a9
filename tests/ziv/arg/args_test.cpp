/*
 * Checks the argument bag that is handed to actions: typed values, raw extras and context objects,
 * all looked up by normalised name. The getters are tried for absent, wrongly typed and
 * comma-separated values, and String() for the JSON it makes of arguments and extras together.
 * Bags come from a pool through Acquire and go back when their ArgsPtr ends, so the last part
 * shows that a reused bag carries nothing over, also with several threads.
 */
#include "ziv/arg/args.h"

#include <gtest/gtest.h>

#include <thread>

#include "ziv/internal/i18n.h"

namespace ziv::arg {
namespace {

class ArgsTest : public ::testing::Test {
 protected:
  // Every test starts with a bag from the pool, which returns to it when the fixture is destroyed.
  ArgsPtr bag_ = Acquire();
};

TEST(Key, TrimsAndLowerCases) {
  // Trimming covers Unicode blanks such as U+3000 and U+00A0, not just ASCII ones. Lower-casing
  // goes letter by letter: the last sigma of "ΣΑΣ" becomes "σ" and not the special word-final
  // form.
  const std::pair<const char*, const char*> cases[] = {
      {"  Page ", "page"},        {"\t\nX-Request-ID\r", "x-request-id"},
      {"\u3000Ünïcode\u00a0", "ünïcode"}, {"", ""},
      {"   ", ""},                  {"ΣΑΣ", "σασ"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Key(in), want);
  }
}

TEST_F(ArgsTest, GettersNormaliseTheName) {
  bag_->Set("page", {Int{2}, Int{3}});
  EXPECT_EQ(Gets<Int>(*bag_, " PAGE"), (std::vector<Int>{2, 3}));
  EXPECT_EQ(Get<Int>(*bag_, "Page "), 2);
  // Set normalises the name too, so it does not matter which side used odd case or blanks.
  bag_->Set(" Name ", {std::string("x")});
  EXPECT_EQ(Get<std::string>(*bag_, "name"), "x");
}

TEST_F(ArgsTest, GetGivesZeroValueWhenAbsent) {
  EXPECT_EQ(Get<Int>(*bag_, "page"), 0);
  EXPECT_EQ(Get<std::string>(*bag_, "t"), "");
  EXPECT_EQ(Get<bool>(*bag_, "x"), false);
  EXPECT_TRUE(Gets<Int>(*bag_, "page").empty());
  // An argument with an empty list of values counts as absent.
  bag_->Set("page", {});
  EXPECT_EQ(Get<Int>(*bag_, "page"), 0);
  EXPECT_FALSE(bag_->Has("page"));
}

// Getters do not convert, not even between integer types: an int8 with the value 2 cannot be read
// as Int.
TEST_F(ArgsTest, GetRefusesAnotherType) {
  bag_->Set("page", {Int{2}});
  bag_->Set("n8", {Int8{2}});
  bag_->Set("n64", {Int64{2}});
  // The first value fits and the second does not, which shows that Gets checks each element and
  // names the type of the one that fails.
  bag_->Set("mixed", {Int{1}, std::string("x")});
  struct Case {
    std::function<void()> get;
    const char* message;
  };
  const Case cases[] = {
      {[&] { Get<std::string>(*bag_, "Page"); }, "arg.gets: type of 'page' is 'int', not 'string'"},
      {[&] { Get<Int>(*bag_, "n8"); }, "arg.gets: type of 'n8' is 'int8', not 'int'"},
      {[&] { Get<Int>(*bag_, "n64"); }, "arg.gets: type of 'n64' is 'int64', not 'int'"},
      {[&] { Get<Int64>(*bag_, "page"); }, "arg.gets: type of 'page' is 'int', not 'int64'"},
      {[&] { Gets<Int>(*bag_, "mixed"); }, "arg.gets: type of 'mixed' is 'string', not 'int'"},
      {[&] { Get<bool>(*bag_, "page"); }, "arg.gets: type of 'page' is 'int', not 'bool'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.get();
      ADD_FAILURE() << "no failure raised";
    } catch (const vow::Failure& f) {
      EXPECT_STREQ(f.what(), c.message);
    }
  }
}

// Only the first value of an argument is split. A lone comma gives two empty items, an empty text
// gives none, and blanks around items are kept.
TEST_F(ArgsTest, GetCSV) {
  struct Case {
    const char* text;  // nullptr: argument absent
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"x,y", {"x", "y"}},         {",", {"", ""}},       {"a,,b", {"a", "", "b"}},
      {"a, b", {"a", " b"}},       {"", {}},              {nullptr, {}},
      {"solo", {"solo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(absent)");
    // Removes the previous row's value; without this the absent case would still find it.
    bag_->Clear();
    if (c.text) bag_->Set("tags", {std::string(c.text), std::string("ignored,second")});
    auto [items, err] = GetCSV<std::string>(*bag_, "tags");
    EXPECT_FALSE(err);
    EXPECT_EQ(items, c.items);
  }
}

TEST_F(ArgsTest, GetCSVConvertsItems) {
  bag_->Set("v", {std::string("1,2,x")});
  auto [ints, err] = GetCSV<Int>(*bag_, "v");
  // One item that does not convert discards the whole list: 1 and 2 are lost along with "x".
  EXPECT_TRUE(ints.empty());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("\"x\""), std::string::npos) << err.Error();
  EXPECT_NE(err.Error().find("invalid syntax"), std::string::npos) << err.Error();

  bag_->Set("v", {std::string("300,-1,+5")});
  auto [small, err8] = GetCSV<Int8>(*bag_, "v");
  EXPECT_FALSE(err8);
  // A value too large for the narrow type wraps instead of failing: 300 - 256 = 44. A leading plus
  // sign is accepted.
  EXPECT_EQ(small, (std::vector<Int8>{44, -1, 5}));

  // Twenty digits exceed even 64 bits, and this is reported as an error, unlike the narrowing
  // above.
  bag_->Set("v", {std::string("99999999999999999999")});
  auto [big, errBig] = GetCSV<Int>(*bag_, "v");
  EXPECT_TRUE(big.empty());
  EXPECT_NE(errBig.Error().find("value out of range"), std::string::npos) << errBig.Error();

  bag_->Set("v", {std::string("1,-1")});
  auto [u, errU] = GetCSV<Uint>(*bag_, "v");
  EXPECT_TRUE(u.empty());
  EXPECT_NE(errU.Error().find("\"-1\""), std::string::npos) << errU.Error();

  bag_->Set("v", {std::string("t,FALSE,1,True")});
  auto [b, errB] = GetCSV<bool>(*bag_, "v");
  EXPECT_FALSE(errB);
  EXPECT_EQ(b, (std::vector<bool>{true, false, true, true}));

  // Infinity and hexadecimal floats are understood: 0x1p-2 is 1 times 2 to the power of -2, or
  // 0.25.
  bag_->Set("v", {std::string("1.5,-inf,0x1p-2")});
  auto [f, errF] = GetCSV<Float64>(*bag_, "v");
  EXPECT_FALSE(errF);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], 1.5);
  EXPECT_TRUE(std::isinf(f[1]) && f[1] < 0);
  EXPECT_EQ(f[2], 0.25);
}

TEST_F(ArgsTest, ContextAndExtras) {
  auto scope = std::make_shared<int>(7);
  // WithContext changes the bag in place and returns it, so calls can be chained.
  Args& same = bag_->WithContext(" Scope", scope);
  EXPECT_EQ(&same, bag_.get());
  auto* got = bag_->ContextAs<std::shared_ptr<int>>("SCOPE");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->get(), scope.get());
  EXPECT_EQ(bag_->Context("other"), nullptr);
  // The entry exists but holds another type. That gives a null pointer, where the argument getters
  // would raise.
  EXPECT_EQ(bag_->ContextAs<std::string>("scope"), nullptr);

  RawArgs extras = bag_->Extras();
  EXPECT_TRUE(extras.empty());
  extras["foo"] = {"bar"};  // the caller's copy may be filled
  // Extras hands out a copy, so filling it has no effect on the bag until SetExtras stores it.
  EXPECT_TRUE(bag_->Extras().empty());
  bag_->SetExtras(std::move(extras));
  EXPECT_EQ(bag_->Extras().at("foo"), std::vector<std::string>{"bar"});
}

TEST_F(ArgsTest, StringMergesExtrasAndArguments) {
  EXPECT_EQ(bag_->String(), "{}");
  // "page" is both an extra and an argument. In the output the typed argument wins, so the text is
  // replaced by the number 2.
  bag_->SetExtras({{"foo", {"bar"}}, {"page", {"text"}}});
  bag_->Set("page", {Int{2}});
  EXPECT_EQ(bag_->String(), R"({"foo":["bar"],"page":[2]})");
  bag_->Set("b", {true, Float64{0.5}, std::string("s")});
  EXPECT_EQ(bag_->String(), R"({"b":[true,0.5,"s"],"foo":["bar"],"page":[2]})");
}

TEST(ArgsPool, ReleasedBagComesBackEmpty) {
  // Kept only to compare addresses; the bag is not read through it after its release.
  Args* first = nullptr;
  {
    ArgsPtr a = Acquire();
    first = a.get();
    // Fills each kind of content the bag can hold, so that a reset that forgets one of them is
    // noticed below.
    a->Set("page", {Int{1}});
    a->WithContext("scope", 1);
    a->SetExtras({{"x", {"y"}}});
    a->WithLocalizer(Printer::For("zh-Hans"));
  }
  // With no other user of the pool on this test's thread the same bag is reused.
  ArgsPtr b = Acquire();
  EXPECT_EQ(b.get(), first);
  EXPECT_FALSE(b->Has("page"));
  EXPECT_EQ(b->Context("scope"), nullptr);
  EXPECT_TRUE(b->Extras().empty());
  EXPECT_EQ(b->Localizer(), nullptr);
  EXPECT_EQ(b->String(), "{}");
}

// Each thread takes and releases bags in a tight loop and writes its own number. A bag that is not
// empty on arrival, or a value from another thread, means that a bag was shared or not cleared.
TEST(ArgsPool, ConcurrentUse) {
  std::vector<std::thread> threads;
  // Atomic because all threads count into it; it is read after they have been joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 500; ++i) {
        ArgsPtr a = Acquire();
        if (a->Has("n") || a->Context("k") != nullptr) ++bad;
        a->Set("n", {Int{t}});
        a->WithContext("k", i);
        if (Get<Int>(*a, "n") != t) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Int and Int64 have different names and so are distinct types in Value, as are Uint and Uint64.
// The getters' error messages rely on these names.
TEST(ArgValues, TypeNames) {
  const std::pair<Value, const char*> cases[] = {
      {Value(true), "bool"},         {Value(std::string()), "string"}, {Value(Int{}), "int"},
      {Value(Int8{}), "int8"},       {Value(Int16{}), "int16"},        {Value(Int32{}), "int32"},
      {Value(Int64{}), "int64"},     {Value(Uint{}), "uint"},          {Value(Uint8{}), "uint8"},
      {Value(Uint16{}), "uint16"},   {Value(Uint32{}), "uint32"},      {Value(Uint64{}), "uint64"},
      {Value(Float32{}), "float32"}, {Value(Float64{}), "float64"},
  };
  for (const auto& [v, name] : cases) {
    EXPECT_EQ(TypeName(v), name);
  }
}

}  // namespace
}  // namespace ziv::arg
