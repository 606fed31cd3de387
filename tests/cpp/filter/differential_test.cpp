// Differential test: random filters over random metadata, judged by the evaluator and by a small
// reference written here from the rules of the language (numbers compared in the x87 extended
// double, which holds every signed, unsigned and double value exactly; regular expressions by
// std::regex_search). The same inputs check the pre-filter: after upserts, re-upserts, deletions
// and a rebuild of the summaries (as training does), a centroid holding a live item that the
// filter matches is never skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "filter/metadata_filter.h"
#include "filter/summary_store.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A 53-bit significand would merge 2^53 and 2^53 + 1, and the reference would then call unequal
// integers equal. 64 bits hold every uint64_t.
static_assert(std::numeric_limits<long double>::digits >= 64, "the reference needs a 64-bit significand");

// ---- The reference ------------------------------------------------------------------------

enum class Outcome { kNo, kYes, kError };

Outcome Of(bool holds) { return holds ? Outcome::kYes : Outcome::kNo; }

// The unsigned test must come first, because is_number_integer() is also true for unsigned values:
// 2^64 - 1 read as int64_t would turn into -1.
long double Exact(const json& number) {
  if (number.is_number_unsigned()) return static_cast<long double>(number.get<uint64_t>());
  if (number.is_number_integer()) return static_cast<long double>(number.get<int64_t>());
  return static_cast<long double>(number.get<double>());
}

// Numbers are settled before the type check, since 1 and 1.0 have different JSON types but count
// as equal here. A number never equals a non-number, so 5 and "5" differ.
bool Equal(const json& a, const json& b) {
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && Exact(a) == Exact(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough: b then has no room for an extra key.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      if (!b.contains(key) || !Equal(value, b.at(key))) return false;
    }
    return true;
  }
  return a == b;  // null, booleans, strings
}

// Items of a logical or membership operand: array elements, object member values, a scalar
// itself, nothing for null.
std::vector<json> Items(const json& operand) {
  if (operand.is_null()) return {};
  if (operand.is_array() || operand.is_object()) {
    std::vector<json> items;
    for (const json& item : operand) items.push_back(item);
    return items;
  }
  return {operand};
}

// `normalized` is false below an operand that normalisation leaves as written: that of a "$"
// key naming no logical operator inside an object operand of "$and", "$or" or "$nor".
class Reference {
 public:
  // Entries are joined by "and" in the order of items(), which for this json type is sorted by
  // key. The first entry that is not kYes decides, so a kNo under "a" hides an error under "b".
  // The evaluator has to agree on this order too, since the test compares refusals as well as
  // matches.
  Outcome Matches(const json& filter, const json& document, bool normalized = true) {
    // Null and an empty array match everything, as an empty object does through the loop below.
    // Other non-objects are errors.
    if (filter.is_null() || (filter.is_array() && filter.empty())) return Outcome::kYes;
    if (!filter.is_object()) return Outcome::kError;
    for (const auto& [key, operand] : filter.items()) {
      const Outcome entry = Entry(key, operand, document, normalized);
      if (entry != Outcome::kYes) return entry;
    }
    return Outcome::kYes;
  }

 private:
  Outcome Entry(const std::string& key, const json& operand, const json& document, bool normalized) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      // Says what a matching item means: "$or" becomes true and "$nor" becomes false. "$and" is
      // decided by a failing item instead.
      const bool any_wins = key == "$or";
      for (const auto& [item, item_normalized] : LogicalItems(operand, normalized)) {
        const Outcome outcome = Matches(item, document, item_normalized);
        // Items are judged in order and the first decisive one ends the loop, so an error counts
        // only if it is reached: "$or" with a match followed by a bad item is kYes.
        if (outcome == Outcome::kError) return outcome;
        if (key == "$and" && outcome == Outcome::kNo) return Outcome::kNo;
        if (key != "$and" && outcome == Outcome::kYes) return Of(any_wins);
      }
      // No item decided, which includes an empty list: "$and" and "$nor" hold, "$or" does not.
      return Of(!any_wins);
    }
    if (key == "$not") {
      const Outcome outcome = Matches(operand, document, normalized);
      // An error passes through unchanged; negating it would turn a refused filter into a match.
      return outcome == Outcome::kError ? outcome : Of(outcome == Outcome::kNo);
    }
    return Field(key, operand, document, normalized);
  }

  static bool IsLogical(const std::string& key) { return key == "$and" || key == "$or" || key == "$nor" || key == "$not"; }

  // An object operand is a filter whose entries' operands are the items: a field entry among
  // them is an implicit equality like any other.
  static std::vector<std::pair<json, bool>> LogicalItems(const json& operand, bool normalized) {
    // Each item carries its own flag, because entries of one object operand can differ in whether
    // normalisation reaches them. For null, scalars and arrays the caller's flag is passed on as
    // it is.
    std::vector<std::pair<json, bool>> items;
    if (!operand.is_object()) {
      for (const json& item : Items(operand)) items.emplace_back(item, normalized);
      return items;
    }
    for (const auto& [key, value] : operand.items()) {
      const bool field = key.empty() || key.front() != '$';
      if (normalized && field && IsImplicitEquality(value)) {
        // In {"$or": {"a": 5}} the item becomes {"$eq": 5} and the name "a" is dropped. Judged as
        // a filter, "$eq" is then a field path whose condition 5 is not an object, so the item is
        // kNo.
        items.emplace_back(json{{"$eq", value}}, true);
      } else {
        // The value goes on as written. Its own contents still count as normalised below a field
        // or a logical operator, but not below another "$" key such as "$gt".
        items.emplace_back(value, normalized && (field || IsLogical(key)));
      }
    }
    return items;
  }

  // A single key starting with "$" makes the object a condition. {} and {"x": 1} have none, so
  // they are values to compare with, as are scalars and arrays.
  static bool IsImplicitEquality(const json& condition) {
    if (!condition.is_object()) return true;
    return std::none_of(condition.items().begin(), condition.items().end(),
                        [](const auto& entry) { return !entry.key().empty() && entry.key().front() == '$'; });
  }

  // Walks one object level per dot and returns a pointer into the document, which must outlive it.
  // The path "a.b" means b inside a, so a literal key "a.b" is out of reach, and "." means the key
  // "" inside the key "". Arrays are not entered: "arr.a" finds nothing when arr is an array.
  static const json* Resolve(const json& document, const std::string& path) {
    const json* current = &document;
    std::string rest = path;
    while (true) {
      if (!current->is_object()) return nullptr;
      const size_t dot = rest.find('.');
      const std::string name = rest.substr(0, dot);
      if (!current->contains(name)) return nullptr;
      current = &current->at(name);
      // A field holding JSON null is treated like a missing one.
      if (dot == std::string::npos) return current->is_null() ? nullptr : current;
      rest = rest.substr(dot + 1);
    }
  }

  Outcome Field(const std::string& path, const json& raw_condition, const json& document, bool normalized) {
    // Below "$and" and "$or" a "$" key naming no operator is a field path read as written.
    const bool implicit = normalized && (path.empty() || path.front() != '$') && IsImplicitEquality(raw_condition);
    const json condition = implicit ? json{{"$eq", raw_condition}} : raw_condition;
    // Only a condition that was not wrapped in "$eq" can be a non-object here; it matches nothing
    // but is not an error.
    if (!condition.is_object()) return Outcome::kNo;
    const json* value = Resolve(document, path);
    if (value == nullptr) {
      // On a missing field the condition holds only if it has operators and each is "$nin" or
      // {"$exists": false}. So {"$ne": 5} does not match a missing field, and operands are not
      // validated: {"$in": 3} is kNo here but an error when the field is present.
      bool holds = !condition.empty();
      for (const auto& [op, operand] : condition.items()) {
        holds = holds && (op == "$nin" || (op == "$exists" && operand.is_boolean() && !operand.get<bool>()));
      }
      return Of(holds);
    }
    // Operators are joined by "and" and the first that is not kYes decides, as with the entries of
    // a filter.
    for (const auto& [op, operand] : condition.items()) {
      const Outcome outcome = Operator(op, *value, operand);
      if (outcome != Outcome::kYes) return outcome;
    }
    return Outcome::kYes;
  }

  Outcome Operator(const std::string& op, const json& value, const json& operand) {
    // Elements of an array field, or the value itself.
    const std::vector<json> candidates = value.is_array() ? Items(value) : std::vector<json>{value};
    // False for an empty array, so "$eq" and "$in" fail on one while "$ne" and "$nin" hold. An
    // array field is compared by element only: [1] does not equal the operand [1], but [[1]] does.
    const auto some_candidate = [&](auto&& holds) { return std::any_of(candidates.begin(), candidates.end(), holds); };
    if (op == "$eq" || op == "$ne") {
      const bool equal = some_candidate([&](const json& x) { return Equal(x, operand); });
      // "$ne" negates the whole search, so the field [1, 2] fails {"$ne": 1} although one element
      // differs.
      return Of(equal == (op == "$eq"));
    }
    if (op == "$in" || op == "$nin") {
      if (!operand.is_array()) return Outcome::kError;
      const bool found = some_candidate([&](const json& x) {
        return std::any_of(operand.begin(), operand.end(), [&](const json& item) { return Equal(x, item); });
      });
      return Of(found == (op == "$in"));
    }
    if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
      // A bound that is not a number matches nothing, unlike a wrong operand of "$in" or
      // "$exists", which is an error.
      if (!operand.is_number()) return Outcome::kNo;
      const long double bound = Exact(operand);
      return Of(some_candidate([&](const json& x) {
        if (!x.is_number()) return false;
        const long double v = Exact(x);
        return op == "$gt" ? v > bound : op == "$gte" ? v >= bound : op == "$lt" ? v < bound : v <= bound;
      }));
    }
    // Field() handles missing fields itself, so the value exists here and the answer is the
    // operand.
    if (op == "$exists") return operand.is_boolean() ? Of(operand.get<bool>()) : Outcome::kError;
    if (op == "$type") {
      if (!operand.is_string()) return Outcome::kError;
      // The type test looks at the field as a whole, not at array elements. An unknown type name
      // is an error whatever the value is.
      const std::string name = operand.get<std::string>();
      if (name == "string") return Of(value.is_string());
      if (name == "number") return Of(value.is_number());
      if (name == "boolean") return Of(value.is_boolean());
      if (name == "array") return Of(value.is_array());
      if (name == "object") return Of(value.is_object());
      return Outcome::kError;
    }
    if (op == "$regex") {
      if (!operand.is_string()) return Outcome::kError;
      // The pattern is compiled before the value is looked at, so a bad pattern is an error even
      // on a field that is not a string. Array elements are not searched.
      const std::regex* pattern = Compile(operand.get<std::string>());
      if (pattern == nullptr) return Outcome::kError;
      return Of(value.is_string() && std::regex_search(value.get<std::string>(), *pattern));
    }
    return Outcome::kError;
  }

  // nullptr for a pattern std::regex refuses.
  const std::regex* Compile(const std::string& pattern) {
    // Refused patterns are cached as well, as a null pointer, so each pattern is compiled once per
    // Reference. Entries are not erased, which keeps the returned pointers valid while the object
    // lives.
    if (const auto found = regexes_.find(pattern); found != regexes_.end()) return found->second.get();
    std::unique_ptr<std::regex> compiled;
    try {
      compiled = std::make_unique<std::regex>(pattern);
    } catch (const std::regex_error&) {
    }
    return regexes_.emplace(pattern, std::move(compiled)).first->second.get();
  }

  std::map<std::string, std::unique_ptr<std::regex>> regexes_;
};

// ---- Random metadata and filters ----------------------------------------------------------

class Generator {
 public:
  // Every choice draws from this one engine, so a seed fixes the whole run. Adding or reordering a
  // draw changes all later documents and filters of that seed.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Uniform over 0 to n - 1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T>
  const T& PickOf(const std::vector<T>& values) {
    return values[Pick(static_cast<int>(values.size()))];
  }

  json Document() {
    if (Chance(0.03)) return Value(1);  // not an object: no fields at all
    return Object(3);
  }

  // At depth 0 only the three field cases can be picked, which ends the recursion. Above that, the
  // default takes four of nine picks, so logical operators over lists are the commonest shape.
  json Filter(int depth) {
    switch (Pick(depth > 0 ? 9 : 3)) {
      case 0: return json{{Path(), Value(1)}};  // implicit equality
      case 1:
      case 2: return json{{Path(), Condition(1 + (Chance(0.2) ? Pick(3) : 0))}};
      case 3: return json{{"$not", Filter(depth - 1)}};
      case 4: {
        // Operands a logical operator would not normally get: null, empty containers, scalars and
        // a list holding a non-filter. They exercise the rules for unusual items.
        json odd = json::array({nullptr, json::array(), json::object(), 5, "x", json::array({1})});
        return json{{PickOf(kLogical), Chance(0.5) ? Filter(depth - 1) : odd[Pick(6)]}};
      }
      default: {
        json items = json::array();
        // Zero to three items; the empty list matters because "$and", "$or" and "$nor" answer it
        // differently.
        for (int i = Pick(4); i > 0; --i) items.push_back(Filter(depth - 1));
        return json{{PickOf(kLogical), items}};
      }
    }
  }

 private:
  inline static const std::vector<std::string> kLogical = {"$and", "$or", "$nor"};

  std::string Name() {
    static const std::vector<std::string> kNames = {"a", "b", "s", "n", "arr", "o", "", "a.b", "$id", "\xc3\xa9"};
    return PickOf(kNames);
  }

  std::string Path() {
    // Most paths can meet a key from Name(). "zz" is never a key, so it is always missing, and the
    // odd dots test empty name parts.
    static const std::vector<std::string> kPaths = {"a",   "b",   "s",     "n",  "arr", "o",   "o.a", "o.n",
                                                    "a.b", "o.o.a", "",    ".",  ".a",  "a.",  "arr.a",
                                                    "$id", "\xc3\xa9", "o.\xc3\xa9", "zz"};
    return PickOf(kPaths);
  }

  json Number() {
    // Picked where conversion to double loses information: 2^53 + 1 becomes 2^53, and the largest
    // uint64_t becomes 2^64. Several values also appear in more than one JSON number type, such as
    // 2^63 as unsigned and as double, which must compare equal.
    static const std::vector<json> kNumbers = {
        0, -0.0, 0.0, 1, -1, 1.0, 0.5, -0.5, 2, 3, 7,
        json(9007199254740991ll), json(9007199254740992ll), json(9007199254740993ll), 9007199254740992.0,
        9007199254740994.0, json(-9007199254740993ll), -9007199254740992.0,
        json(std::numeric_limits<int64_t>::max()), json(std::numeric_limits<int64_t>::min()),
        json(uint64_t{1} << 63), json((uint64_t{1} << 63) + 1), json(std::numeric_limits<uint64_t>::max()),
        json(std::numeric_limits<uint64_t>::max() - 1), 9223372036854775808.0, -9223372036854775808.0,
        18446744073709551616.0, 1e300, -1e300, 5e-324, -5e-324,
        // The bound that marks summaries' empty and no-number ranges, and its neighbours.
        9876543211.0, -9876543211.0, json(9876543211ll), json(9876543212ll), -9876543210.5};
    return PickOf(kNumbers);
  }

  std::string Text() {
    // Composed and decomposed e-acute are different bytes and so unequal. The string with an
    // embedded NUL needs its length given, or it would end after "nul".
    static const std::vector<std::string> kTexts = {
        "", "a", "A", "b", "ab", "abc", "\xc3\xa9", "e\xcc\x81", "\xe6\x97\xa5\xe6\x9c\xac",
        "\xf0\x9f\x98\x80", "line\nbreak", "cr\rlf", "quote\"", "back\\slash", std::string("nul\0mid", 7),
        "true", "5", "[\"a\"]", "a.b", "9007199254740993"};
    return PickOf(kTexts);
  }

  // At depth 0 the pick stops at the scalars, so nesting is bounded by the depth.
  json Value(int depth) {
    switch (Pick(depth > 0 ? 8 : 5)) {
      case 0:
      case 1: return Number();
      case 2: return Text();
      case 3: return Chance(0.5);
      case 4: return nullptr;
      case 5:
      case 6: {
        json array = json::array();
        for (int i = Pick(4); i > 0; --i) array.push_back(Value(depth - 1));
        return array;
      }
      default: return Object(depth - 1);
    }
  }

  json Object(int depth) {
    json object = json::object();
    // A repeated name overwrites the earlier member, so the object has up to four members, often
    // fewer.
    for (int i = Pick(5); i > 0; --i) object[Name()] = Value(depth);
    return object;
  }

  json MembershipOperand() {
    if (Chance(0.03)) return Value(1);  // not an array: refused when the field is present
    json items = json::array();
    for (int i = Pick(4); i > 0; --i) items.push_back(Value(1));
    return items;
  }

  json Comparand() { return Chance(0.85) ? Number() : Value(1); }

  std::pair<std::string, json> Operator() {
    // The last pattern, "(", is one std::regex refuses; it drives the error path of "$regex". In
    // kTypes below, "list" and 1 do the same for "$type".
    static const std::vector<std::string> kPatterns = {"a",      "^a",      "b$",  "\xc3\xa9", "^$",    ".",
                                                       "b|c",    "[0-9]",   "\\d", "^.*\\.",   "\\n",   "a.c",
                                                       "(a)\\1", "^(ab|a)", "[^a]", "("};
    static const std::vector<json> kTypes = {"string", "number", "boolean", "array", "object", "list", 1};
    switch (Pick(12)) {
      case 0: return {"$eq", Value(2)};
      case 1: return {"$ne", Value(2)};
      case 2: return {"$gt", Comparand()};
      case 3: return {"$gte", Comparand()};
      case 4: return {"$lt", Comparand()};
      case 5: return {"$lte", Comparand()};
      case 6: return {"$exists", Chance(0.95) ? json(Chance(0.5)) : json(0)};
      case 7: return {"$regex", Chance(0.97) ? json(PickOf(kPatterns)) : json(3)};
      case 8: return {"$in", MembershipOperand()};
      case 9: return {"$nin", MembershipOperand()};
      case 10: return {"$type", PickOf(kTypes)};
      default: return {Chance(0.5) ? "$foo" : "x", Value(1)};  // no operator: refused when reached
    }
  }

  json Condition(int operators) {
    json condition = json::object();
    for (int i = 0; i < operators; ++i) {
      auto [op, operand] = Operator();
      // If the only key were "x", the object would read as an implicit equality and no operator
      // would be tested. Later turns may keep "x", since a "$" key is already there.
      if (i == 0 && !op.empty() && op.front() != '$') op = "$eq";  // keep it a condition
      // A repeated operator replaces the earlier operand, so the condition can have fewer entries
      // than asked for.
      condition[op] = operand;
    }
    return condition;
  }

  std::mt19937 rng_;
};

// ---- The pre-filter over summaries kept as upserts and training keep them -----------------

constexpr uint32_t kCentroids = 10;

// The live items of an index: metadata (as stored text, parsed) and list.
struct IndexItems {
  // The three vectors run in parallel: index i is one item in all of them. Deleting clears live[i]
  // and leaves the rest, so positions stay stable.
  std::vector<std::string> texts;
  std::vector<uint32_t> lists;
  std::vector<bool> live;
};

// Adds up over all seeds and stages; the test checks at the end that each outcome occurred often
// enough to mean something.
struct Tally {
  int filters = 0;
  int matched = 0;
  int errors = 0;
  int pruned = 0;
};

void CompareEveryFilter(Generator& generate, const IndexItems& items, const SummaryStore& store, const std::string& stage,
                        Tally& tally) {
  // Only live items are judged. Both lists are packed together, so a match position indexes
  // live_lists, not items.lists.
  std::vector<std::string> live_texts;
  std::vector<uint32_t> live_lists;
  for (size_t i = 0; i < items.texts.size(); ++i) {
    if (!items.live[i]) continue;
    live_texts.push_back(items.texts[i]);
    live_lists.push_back(items.lists[i]);
  }
  const FilterInputs inputs = ParseMetadataStrings(live_texts);
  // The test calls this for 4 seeds at 3 stages, so 4800 filters are tried; those that
  // ParseFilters rejects are not tallied.
  for (int f = 0; f < 400; ++f) {
    const std::string text = generate.Filter(3).dump();
    SCOPED_TRACE(stage + ", filter " + text);
    json filter;
    try {
      filter = ParseFilters(text);
    } catch (const std::invalid_argument&) {
      continue;  // top-level validation
    }
    ++tally.filters;
    Reference reference;
    // The reference reads the filter as written and applies normalisation itself, while the
    // evaluator gets the output of ParseFilters. Using the same text for both lets a mistake in
    // normalisation show up as a difference.
    const json raw = json::parse(text);
    std::vector<uint32_t> expected;
    bool expect_error = false;
    // One error on any document refuses the whole filter, so the loop can stop there; the matches
    // gathered so far are then not used.
    for (size_t i = 0; i < inputs.documents.size() && !expect_error; ++i) {
      const Outcome outcome = reference.Matches(raw, inputs.documents[i]);
      expect_error = outcome == Outcome::kError;
      if (outcome == Outcome::kYes) expected.push_back(static_cast<uint32_t>(i));
    }
    std::vector<uint32_t> matches;
    try {
      matches = FilterDocuments(inputs, filter, true);
      // Reached only when FilterDocuments returned normally. If the reference expected an error,
      // this is where the disagreement is reported.
      ASSERT_FALSE(expect_error) << "the evaluator accepted a filter the reference refuses";
    } catch (const std::exception& e) {
      ASSERT_TRUE(expect_error) << "the evaluator refused: " << e.what();
      ++tally.errors;
      continue;
    }
    // Expected positions are gathered in ascending order, so this checks the order of the result
    // as well as its content.
    ASSERT_EQ(matches, expected);
    std::vector<uint32_t> kept;
    try {
      kept = store.PreFilter(filter);
    } catch (const std::invalid_argument& e) {
      // The pre-filter can meet a bad membership operand in a centroid's summary although the
      // evaluator never reached it on a document. Only this one message is accepted.
      ASSERT_EQ(std::string(e.what()), kMembershipNeedsArray);  // met against a summary
      continue;
    } catch (const json::invalid_iterator&) {
      continue;  // a non-object below "$and" or "$or", which the evaluator may not reach
    } catch (const std::exception& e) {
      FAIL() << "the pre-filter refused: " << e.what();
    }
    for (const uint32_t position : matches) {
      // The check goes one way: keeping a list without matches is allowed, dropping one with a
      // match is not. binary_search needs the kept lists in ascending order.
      ASSERT_TRUE(std::binary_search(kept.begin(), kept.end(), live_lists[position]))
          << "item " << inputs.documents[position].dump() << " in list " << live_lists[position] << " skipped";
    }
    // Counts filters with at least one match, not matching items, so it can be compared with
    // tally.filters.
    tally.matched += matches.empty() ? 0 : 1;
    tally.pruned += kept.size() < kCentroids ? 1 : 0;
  }
}

TEST(FilterDifferentialTest, EvaluatorAgreesWithTheReferenceAndThePreFilterKeepsEveryMatch) {
  Tally tally;
  // Capture lasts until all seeds are done. A failed ASSERT in CompareEveryFilter returns from
  // that function only, so the test still gets to release it.
  CaptureStderr();  // refusals met while evaluating are logged
  for (const uint32_t seed : {11u, 12u, 13u, 14u}) {
    Generator generate(seed);
    IndexItems items;
    SummaryStore store(kCentroids);
    // Reads text and list from items, so both must be updated before the call.
    const auto upsert = [&](const std::vector<size_t>& positions) {
      std::vector<json> documents;
      std::vector<uint32_t> lists;
      for (const size_t i : positions) {
        documents.push_back(json::parse(items.texts[i]));
        lists.push_back(items.lists[i]);
      }
      store.Upsert(documents, lists);
    };
    // Upserts in batches; lists 8 and 9 stay empty until training.
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<size_t> positions;
      for (int n = 0; n < 50; ++n) {
        positions.push_back(items.texts.size());
        items.texts.push_back(generate.Document().dump());
        // Picks lists 0 to 7 only.
        items.lists.push_back(static_cast<uint32_t>(generate.Pick(kCentroids - 2)));
        items.live.push_back(true);
      }
      upsert(positions);
    }
    CompareEveryFilter(generate, items, store, "seed " + std::to_string(seed) + " after upserts", tally);
    // Re-upserts (new metadata, perhaps another list) and deletions.
    std::vector<size_t> changed;
    for (size_t i = 0; i < items.texts.size(); ++i) {
      if (generate.Chance(0.2)) {
        items.texts[i] = generate.Document().dump();
        items.lists[i] = static_cast<uint32_t>(generate.Pick(kCentroids - 2));
        items.live[i] = true;
        changed.push_back(i);
      } else if (generate.Chance(0.1)) {
        // Reached only for items not re-upserted, so about 8% are deleted (0.8 * 0.1). The store
        // is not told; its summaries may still cover a deleted item, which can only keep a list
        // that could have been skipped.
        items.live[i] = false;
      }
    }
    upsert(changed);
    CompareEveryFilter(generate, items, store, "seed " + std::to_string(seed) + " after re-upserts", tally);
    // Training puts the live items in new lists and writes their summaries afresh.
    store.Clear();
    std::vector<size_t> live;
    for (size_t i = 0; i < items.texts.size(); ++i) {
      // Lists 8 and 9 can now be picked. Deleted items also get a number, but only live ones are
      // upserted into the cleared store, so the new summaries describe live items alone.
      items.lists[i] = static_cast<uint32_t>(generate.Pick(kCentroids));
      if (items.live[i]) live.push_back(i);
    }
    upsert(live);
    CompareEveryFilter(generate, items, store, "seed " + std::to_string(seed) + " after training", tally);
  }
  (void)GetCapturedStderr();
  // Not vacuous: filters match, refuse and prune.
  EXPECT_GT(tally.filters, 3000);
  EXPECT_GT(tally.matched, tally.filters / 4);
  EXPECT_GT(tally.errors, 50);
  // Without this bound, a pre-filter that kept all ten lists each time would pass every other
  // check.
  EXPECT_GT(tally.pruned, tally.filters / 4);
}

}  // namespace
}  // namespace zelvor::filter
