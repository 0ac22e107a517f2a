// Tree merge: scenarios under a recording match callback - the calls in
// order, creation of missing elements, update in place, skip, stop and the
// keep bits, filters and their vetoes, remove and clear - plus refusals,
// level alignment, every creation failure, and trees 10,000 levels deep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "tests/xml/tree_probe.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/merge.h"

namespace {

// One answer of the recording callback. phase: 'S' source phase without
// candidate, 'F' source phase with a filter element, 'T' target phase.
// source and candidate are element names; "*" matches any, and a candidate
// "=" matches an element named like the source element.
struct Rule {
  // The letter is compared with the phase RecordedMatch works out for a call, so a rule answers in
  // one phase only. An element that needs answers in both the source and the target phase takes
  // two rules.
  char phase;
  const char* source;
  // Not looked at for phase 'S', where there is no candidate to compare, which is why the tables
  // leave it as an empty string there.
  const char* candidate;
  // Merge flags handed back to the walk unchanged, so one rule can combine accepting with create,
  // copy, stop or keep bits.
  uint32_t answer;
};

// What the callbacks hear and say during one merge. The target phase gets
// no userData, so the callbacks find the script through a global.
struct Script {
  explicit Script(std::vector<Rule> rules) : rules(std::move(rules)) {}
  std::vector<Rule> rules;
  // The three cursors are compared by address, not by position. They must point at the very
  // objects passed to MergeTree, and filter must be set whenever a filter is passed, or its calls
  // would be recorded as target phase.
  XmlCursor* source = nullptr;
  XmlCursor* target = nullptr;
  XmlCursor* filter = nullptr;
  const char* failCopyAt = nullptr;  // the copy callback fails for this source name
  // The log of both callbacks in one string, separated by single spaces, so that one string
  // comparison checks which calls came and in what order.
  std::string calls;

  void Note(const std::string& call) {
    // The separator goes before a call and only when something is already there, so a merge that
    // asks nothing leaves the log empty.
    if (!calls.empty()) calls += ' ';
    calls += call;
  }
};
// Both callbacks dereference this without a check, so a test sets it before MergeTree and clears
// it after. Only one scripted merge can be under way at a time.
Script* gScript = nullptr;

// The name under test may be that of the source or of the candidate; sourceName serves only the
// "=" pattern. With name b and sourceName a, "*" and "b" match while "=" does not.
bool NameMatches(const char* pattern, const std::string& name, const std::string& sourceName) {
  if (std::strcmp(pattern, "*") == 0) return true;
  if (std::strcmp(pattern, "=") == 0) return name == sourceName;
  return name == pattern;
}

// Records "S a", "F a/x" or "T a/x" and answers from the rules, first match
// wins, 0 when none matches.
uint32_t RecordedMatch(XmlCursor* source, XmlCursor* candidate, uintptr_t userData) {
  // The script comes from the global rather than from userData because this function serves both
  // phases, and userData is 0 in the target phase.
  Script& s = *gScript;
  EXPECT_EQ(source, s.source) << "the walk's own source cursor";
  // The phase is not passed in but follows from the candidate: null means 'S', the script's filter
  // cursor means 'F', and whatever remains counts as 'T' and is then checked against the target
  // cursor.
  char phase = candidate == nullptr ? 'S' : candidate == s.filter ? 'F' : 'T';
  if (phase == 'T') {
    EXPECT_EQ(candidate, s.target) << "the walk's own target cursor";
    EXPECT_EQ(userData, 0u);
  } else {
    EXPECT_EQ(userData, reinterpret_cast<uintptr_t>(&s)) << "userData carries a pointer";
  }
  // When a level has no elements to offer, the walk is expected to leave out the call rather than
  // pass a cursor that stands on nothing.
  if (candidate != nullptr) {
    EXPECT_NE(candidate->GetNode(), nullptr) << "empty candidate";
  }
  std::string name = source->GetName();
  std::string other = candidate != nullptr ? candidate->GetName() : "";
  // The call is noted before the rules are searched, so a call that matches no rule and gets 0
  // still shows in the log.
  s.Note(std::string(1, phase) + " " + name + (candidate != nullptr ? "/" + other : ""));
  // Rules for particular names must stand before wildcard ones. In the stop scenarios {'S', "b"}
  // comes before {'S', "*"}; the other way round, the wildcard would answer for b and the walk
  // would not stop.
  for (const Rule& r : s.rules) {
    // The source name is passed as both name and sourceName, so "=" in the source field would
    // match any element.
    if (r.phase != phase || !NameMatches(r.source, name, name)) continue;
    if (phase == 'S' || NameMatches(r.candidate, other, name)) return r.answer;
  }
  // Without the accept bit the element or candidate is turned down, so tables list only the
  // answers that accept, veto or stop.
  return 0;
}

// Records "C a/x" when called with the walk's source cursor (MergeCopy in a
// target-phase answer) and "N a/a" with a temporary cursor (filling a
// created element), then copies with CopyNodeContent.
bool RecordedCopy(XmlCursor* from, XmlCursor* to) {
  Script& s = *gScript;
  EXPECT_EQ(to, s.target);
  // Noted before the failure below, so the copy that fails is the last entry in the log, as in "S
  // a T a/a C a/a".
  s.Note(std::string(from == s.source ? "C " : "N ") + from->GetName() + "/" + to->GetName());
  // Fails before anything is copied, so the shape shows only what the walk itself did: a created
  // element stays in the tree, bare, as in "t(a)".
  if (s.failCopyAt != nullptr && std::strcmp(from->GetName(), s.failCopyAt) == 0) return false;
  return CopyNodeContent(from, to);
}

// Writes a position as name@depth, for example "b@2". The depth is the cursor's own count, which
// can be negative when it climbs above the element it was attached to.
std::string At(const XmlCursor& c) { return std::string(c.GetName()) + "@" + std::to_string(c.GetDepth()); }

struct Scenario {
  const char* what;
  // Target, source and filter are XML texts, parsed into documents of their own for each scenario.
  // The cursors start on the roots, so the root names are not matched and the first question
  // concerns the root's children.
  const char* target;
  const char* source;
  const char* filter;  // null: no filter
  std::vector<Rule> rules;
  const char* failCopyAt;
  // What MergeTree must return. A stop asked for by an answer is still a success; false stands for
  // a copy or creation that failed.
  bool result;
  // The complete log, so an extra call fails the scenario just as a missing one does.
  const char* calls;
  // Notation of Shape: attributes in square brackets, text in braces, children in parentheses.
  // "t(a[k=1](b{x} c) d)" is a t holding a and d, where a has k='1' and holds b with text x and an
  // empty c.
  const char* shape;  // of the target document afterwards
  const char* ends;   // "source target [filter]" cursors at the end; null: back at the start
};

// The creating answer includes the accept bit, as the create scenarios use it. With kAccept alone
// a missing element is not made, though its children are still visited.
const uint32_t kAccept = MergeAccept;
const uint32_t kCreate = MergeAccept | MergeCreate;

// The first entry shows how a log reads. Source a is accepted ("S a") and meets target a ("T
// a/a"), which ends its search. One level down a1 finds a1, while a2 is offered only a1 and finds
// nothing. Back up, b is offered a and c in turn. With a filter, 'F' calls replace "S": for b in
// the first filter scenario, filter a does not accept and x vetoes, so no target call follows.
const Scenario kScenarios[] = {
    {"two levels, accept on equal names", "<t><a><a1/></a><c/></t>", "<s><a><a1/><a2/></a><b/></s>",
     nullptr, {{'S', "*", "", kAccept}, {'T', "*", "=", kAccept}}, nullptr, true,
     "S a T a/a S a1 T a1/a1 S a2 T a2/a1 S b T b/a T b/c", "t(a(a1) c)", nullptr},
    {"a source without children asks nothing", "<t><a/></t>", "<s/>", nullptr,
     {{'S', "*", "", kAccept}}, nullptr, true, "", "t(a)", nullptr},
    {"accept without create: nothing made, the walk still descends", "<t><x/></t>",
     "<s><a><b/></a></s>", nullptr, {{'S', "*", "", kAccept}}, nullptr, true, "S a T a/x S b",
     "t(x)", nullptr},
    {"an element not accepted is not descended into", "<t><x/></t>", "<s><a><b/></a><c/></s>",
     nullptr, {{'S', "c", "", kAccept}}, nullptr, true, "S a S c T c/x", "t(x)", nullptr},
    {"create everything into an empty target", "<t/>", "<s><a k='1'><b>x</b><c/></a><d/></s>",
     nullptr, {{'S', "*", "", kCreate}}, nullptr, true,
     "S a N a/a S b N b/b S c T c/b N c/c S d T d/a N d/d", "t(a[k=1](b{x} c) d)", nullptr},
    {"update in place, nothing created", "<t><a k='old'><b>old</b></a></t>",
     "<s><a k='new' m='2'><b>new</b></a></s>", nullptr,
     {{'S', "*", "", kCreate}, {'T', "*", "=", MergeAccept | MergeCopy}}, nullptr, true,
     "S a T a/a C a/a S b T b/b C b/b", "t(a[k=new,m=2](b{new}))", nullptr},
    {"a failing copy in the target phase ends the walk", "<t><a/><b/></t>", "<s><a/><b k='1'/></s>",
     nullptr, {{'S', "*", "", kAccept}, {'T', "*", "=", MergeAccept | MergeCopy}}, "a", false,
     "S a T a/a C a/a", "t(a b)", nullptr},
    {"after a failing copy the target is neither cleared nor removed", "<t><a><x/></a></t>",
     "<s><a/></s>", nullptr,
     {{'S', "*", "", kAccept}, {'T', "*", "=", MergeAccept | MergeCopy | MergeClearTarget | MergeRemoveTarget}},
     "a", false, "S a T a/a C a/a", "t(a(x))", nullptr},
    {"skip children", "<t><a><x/></a></t>", "<s><a><b/></a><c/></s>", nullptr,
     {{'S', "a", "", kAccept | MergeSkipChildren}, {'S', "*", "", kAccept}, {'T', "*", "=", kAccept}},
     nullptr, true, "S a T a/a S c T c/a", "t(a(x))", nullptr},
    {"remove and clear", "<t><a><x/></a><b><y/></b><c/></t>", "<s><a/><b/></s>", nullptr,
     {{'S', "*", "", kAccept},
      {'T', "a", "a", MergeAccept | MergeRemoveTarget},
      {'T', "b", "b", MergeAccept | MergeClearTarget}},
     nullptr, true, "S a T a/a S b T b/b", "t(b c)", nullptr},
    {"copy comes before clear: no text lands on an element that had children",
     "<t><a><x/></a></t>", "<s><a k='1'>new</a></s>", nullptr,
     {{'S', "*", "", kAccept}, {'T', "*", "=", MergeAccept | MergeCopy | MergeClearTarget}}, nullptr,
     true, "S a T a/a C a/a", "t(a[k=1])", nullptr},
    {"clear, then the children are made anew", "<t><a><b k='old'/></a></t>", "<s><a><b/></a></s>",
     nullptr, {{'S', "*", "", kCreate}, {'T', "a", "a", MergeAccept | MergeClearTarget}}, nullptr,
     true, "S a T a/a S b N b/b", "t(a(b))", nullptr},
    {"a removal that empties the parent leaves no candidate", "<t><a/></t>", "<s><a/><b/></s>",
     nullptr, {{'S', "*", "", kAccept}, {'T', "*", "=", MergeAccept | MergeRemoveTarget}}, nullptr,
     true, "S a T a/a S b", "t", nullptr},
    {"... and the missing element is made below the parent", "<t><a/></t>", "<s><a/><b/></s>",
     nullptr, {{'S', "*", "", kCreate}, {'T', "*", "=", MergeAccept | MergeRemoveTarget}}, nullptr,
     true, "S a T a/a S b N b/b", "t(b)", nullptr},
    {"the children of a removed element find no candidate", "<t><a><b/></a></t>",
     "<s><a><b/></a></s>", nullptr,
     {{'S', "*", "", kAccept}, {'T', "*", "=", MergeAccept | MergeRemoveTarget}}, nullptr, true,
     "S a T a/a S b", "t", nullptr},
    {"nothing is made below a removed element", "<t><a/></t>", "<s><a><b/></a><c/></s>", nullptr,
     {{'S', "*", "", kCreate}, {'T', "*", "=", MergeAccept | MergeRemoveTarget}}, nullptr, false,
     "S a T a/a S b", "t", nullptr},
    {"a failing copy of a created element ends the walk", "<t/>", "<s><a><b><c/></b></a><d/></s>",
     nullptr, {{'S', "c", "", kCreate}, {'S', "*", "", kAccept}}, "a", false,
     "S a S b S c N a/a", "t(a)", nullptr},
    {"one step makes every level the target lags", "<t/>", "<s><a><b><c/></b></a></s>", nullptr,
     {{'S', "c", "", kCreate}, {'S', "*", "", kAccept}}, nullptr, true,
     "S a S b S c N a/a N b/b N c/c", "t(a(b(c)))", nullptr},

    // Stop and the keep bits.
    {"stop in the source phase", "<t><a><b/></a><c/></t>", "<s><a><b/></a><c/></s>", nullptr,
     {{'S', "b", "", kAccept | MergeStop}, {'S', "*", "", kAccept}, {'T', "*", "=", kAccept}}, nullptr,
     true, "S a T a/a S b T b/b", "t(a(b) c)", nullptr},
    {"stop keeping the source", "<t><a><b/></a><c/></t>", "<s><a><b/></a><c/></s>", nullptr,
     {{'S', "b", "", kAccept | MergeStop | MergeKeepSource}, {'S', "*", "", kAccept},
      {'T', "*", "=", kAccept}},
     nullptr, true, "S a T a/a S b T b/b", "t(a(b) c)", "b@2 t@0"},
    {"stop keeping source and target", "<t><a><b/></a><c/></t>", "<s><a><b/></a><c/></s>", nullptr,
     {{'S', "b", "", kAccept | MergeStop | MergeKeepSource | MergeKeepTarget},
      {'S', "*", "", kAccept}, {'T', "*", "=", kAccept}},
     nullptr, true, "S a T a/a S b T b/b", "t(a(b) c)", "b@2 b@2"},
    {"stop without accept skips the target phase", "<t><a><b/></a><c/></t>",
     "<s><a><b/></a><c/></s>", nullptr,
     {{'S', "b", "", MergeStop | MergeKeepTarget}, {'S', "*", "", kAccept}, {'T', "*", "=", kAccept}},
     nullptr, true, "S a T a/a S b", "t(a(b) c)", "s@0 a@1"},
    {"stop in the target phase", "<t><a/><b/></t>", "<s><a/><b/></s>", nullptr,
     {{'S', "*", "", kAccept | MergeKeepSource}, {'T', "a", "a", kAccept | MergeStop},
      {'T', "*", "=", kAccept}},
     nullptr, true, "S a T a/a", "t(a b)", "a@1 t@0"},
    {"stop in a target answer that does not accept is not read", "<t><a/><b/></t>",
     "<s><a/><b/></s>", nullptr, {{'S', "*", "", kAccept}, {'T', "*", "=", kAccept}, {'T', "*", "*", MergeStop}},
     nullptr, true, "S a T a/a S b T b/a T b/b", "t(a b)", nullptr},

    // Filters.
    {"a filter element that vetoes", "<t><a/><b/></t>", "<s><a/><b/></s>", "<f><a/><x/></f>",
     {{'F', "*", "=", kAccept}, {'F', "*", "x", MergeExclude}, {'T', "*", "=", kAccept}}, nullptr,
     true, "F a/a T a/a F b/a F b/x", "t(a b)", nullptr},
    {"vetoes reject even with accept set", "<t><a/><b/></t>", "<s><a/><b/></s>",
     "<f><a/><x/></f>", {{'F', "*", "*", kAccept | MergeExclude}, {'T', "*", "=", kAccept}}, nullptr,
     true, "F a/a F a/x F b/a F b/x", "t(a b)", nullptr},
    {"the vetoes become the walk flags", "<t><a/><b/><c/></t>", "<s><a/><b/><c/></s>",
     "<f><a/><x/></f>",
     {{'F', "*", "=", kAccept}, {'F', "*", "x", MergeExclude | MergeStop}, {'T', "*", "=", kAccept}},
     nullptr, true, "F a/a T a/a F b/a F b/x", "t(a b c)", nullptr},
    {"the filter descends with the source and lags where it cannot", "<t/>",
     "<s><a><c/><d/></a><b><e/></b></s>", "<f><a><c/></a><b/></f>",
     {{'F', "*", "=", kAccept}, {'S', "*", "", kAccept}}, nullptr, true,
     "F a/a F c/c F d/c F b/a F b/b S e", "t", nullptr},
    {"stop keeping the filter", "<t/>", "<s><a><b/></a></s>", "<f><a><b/></a></f>",
     {{'F', "b", "b", kAccept | MergeStop | MergeKeepFilter}, {'F', "*", "=", kAccept}}, nullptr,
     true, "F a/a F b/b", "t", "s@0 t@0 b@2"},
};

TEST(MergeTree, Scenarios) {
  for (const Scenario& c : kScenarios) {
    // Fresh documents for each entry, since a merge edits the target and the shape must show one
    // scenario's changes only.
    XmlDocument targetDoc;
    XmlDocument sourceDoc;
    XmlDocument filterDoc;
    ASSERT_TRUE(targetDoc.ParseText(c.target)) << c.what;
    ASSERT_TRUE(sourceDoc.ParseText(c.source)) << c.what;
    if (c.filter != nullptr) {
      ASSERT_TRUE(filterDoc.ParseText(c.filter)) << c.what;
    }
    XmlCursor target(&targetDoc);
    XmlCursor source(&sourceDoc);
    // Without a filter this cursor sits on a document that was not parsed. It is neither passed to
    // MergeTree nor read at the end; each use below depends on c.filter.
    XmlCursor filter(&filterDoc);
    Script script(c.rules);
    script.source = &source;
    script.target = &target;
    script.filter = c.filter != nullptr ? &filter : nullptr;
    script.failCopyAt = c.failCopyAt;
    gScript = &script;
    bool result = MergeTree(&target, &source, script.filter, RecordedMatch, RecordedCopy,
                            reinterpret_cast<uintptr_t>(&script));
    // Cleared before the expectations, because script lives only until the end of this iteration.
    gScript = nullptr;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(script.calls, c.calls) << c.what;
    EXPECT_EQ(Shape(targetDoc.root), c.shape) << c.what;
    std::string ends = At(source) + " " + At(target) + (c.filter != nullptr ? " " + At(filter) : "");
    // The expected positions when no keep bit applies: each cursor back on its root at depth 0,
    // for example "s@0 t@0". The names are read after the merge, which relies on the target root
    // still being there.
    std::string start = std::string(sourceDoc.root->name) + "@0 " + targetDoc.root->name + "@0" +
                        (c.filter != nullptr ? std::string(" ") + filterDoc.root->name + "@0" : "");
    EXPECT_EQ(ends, c.ends != nullptr ? c.ends : start) << c.what;
  }
}

// Accepts in the source phase and turns down each target candidate, without asking for creation.
uint32_t AcceptAll(XmlCursor*, XmlCursor* candidate, uintptr_t) {
  return candidate == nullptr ? uint32_t{MergeAccept} : 0;
}

TEST(MergeTree, RefusalsMoveNothing) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><s><a/></s><t/></r>"));
  XmlDocument other;
  ASSERT_TRUE(other.ParseText("<t/>"));
  XmlCursor root(&doc);
  XmlCursor s = OnElement(&doc, "s");
  XmlCursor a = OnElement(&doc, "a");
  XmlCursor elsewhere(&other);
  XmlCursor empty;
  XmlCursor nowhere;
  // Attached to a document but standing on no element, unlike empty, which has no document either.
  // The refusals cover both states.
  nowhere.Attach(&doc, nullptr);
  struct Refusal {
    const char* why;
    // Cursors are held by value, so a row keeps the start position that the loop compares with
    // after the call.
    XmlCursor target;
    XmlCursor source;
    const XmlCursor* filter;
    MatchCallback match;
  };
  // The last three rows put source and target in one document where one is, or contains, the
  // other. Such a merge would edit the tree it is reading. The siblings s and t used in a later
  // test do not overlap and are accepted.
  const Refusal refusals[] = {
      {"no match callback", elsewhere, s, nullptr, nullptr},
      {"empty target", empty, s, nullptr, AcceptAll},
      {"target nowhere", nowhere, s, nullptr, AcceptAll},
      {"source nowhere", elsewhere, nowhere, nullptr, AcceptAll},
      {"filter nowhere", elsewhere, s, &nowhere, AcceptAll},
      {"target is the source", s, s, nullptr, AcceptAll},
      {"target above the source", root, s, nullptr, AcceptAll},
      {"target below the source", a, s, nullptr, AcceptAll},
  };
  for (const Refusal& r : refusals) {
    // MergeTree gets copies; passing the row's own cursors would leave nothing to compare a moved
    // cursor with.
    XmlCursor target = r.target;
    XmlCursor source = r.source;
    XmlCursor filter = r.filter != nullptr ? *r.filter : XmlCursor();
    EXPECT_FALSE(MergeTree(&target, &source, r.filter != nullptr ? &filter : nullptr, r.match,
                           nullptr, 0))
        << r.why;
    EXPECT_EQ(target.GetNode(), r.target.GetNode()) << r.why;
    EXPECT_EQ(source.GetNode(), r.source.GetNode()) << r.why;
    EXPECT_EQ(source.GetDepth(), r.source.GetDepth()) << r.why;
  }
  // Null cursor pointers are tried apart from the table, which holds cursors by value and cannot
  // express them.
  EXPECT_FALSE(MergeTree(nullptr, &s, nullptr, AcceptAll, nullptr, 0));
  XmlCursor target(&other);
  EXPECT_FALSE(MergeTree(&target, nullptr, nullptr, AcceptAll, nullptr, 0));
  EXPECT_EQ(Shape(doc.root), "r(s(a) t)");
}

// Turning down each target candidate means even an element with a matching name is made anew, so
// this fits targets that start empty.
uint32_t CreateAll(XmlCursor*, XmlCursor* candidate, uintptr_t) {
  return candidate == nullptr ? uint32_t{MergeAccept | MergeCreate} : 0;
}

// Updates a target element of the same name and otherwise has it made. Merging <a k='new'/> into
// <a k='old' n='2'/> changes k and keeps n, because copying does not remove attributes the source
// lacks.
uint32_t CreateOrUpdate(XmlCursor* source, XmlCursor* candidate, uintptr_t) {
  if (candidate == nullptr) return MergeAccept | MergeCreate;
  return std::strcmp(source->GetName(), candidate->GetName()) == 0 ? MergeAccept | MergeCopy : 0;
}

// Within one document the created elements share the source's strings;
// between documents they share none and outlive the source document.
TEST(MergeTree, SharesStringsWithinOneDocumentAndCopiesThemBetweenDocuments) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><s><a k='1'><b>x</b></a></s><t/></r>"));
  XmlCursor source = OnElement(&doc, "s");
  XmlCursor target = OnElement(&doc, "t");
  // With no copy callback given, created elements still receive their attributes and text, as the
  // shape below shows.
  ASSERT_TRUE(MergeTree(&target, &source, nullptr, CreateAll, nullptr, 0));
  EXPECT_EQ(Shape(target.GetNode()), "t(a[k=1](b{x}))");
  // Names and attributes are shared; the text is stored by SetValue, which
  // always copies.
  Strings made(target.GetNode()->firstChild);
  // Counts made's strings that are also the source's. The one left over is the text x of b; the
  // names a and b and the attribute k='1' account for the others.
  EXPECT_EQ(made.SharedWith(Strings(source.GetNode()->firstChild)), made.all.size() - 1);

  // Declared outside the block so that it outlives sourceDoc. The shape is read after the source
  // is gone, when a borrowed string would point into freed memory.
  XmlDocument targetDoc;
  ASSERT_TRUE(targetDoc.ParseText("<t><a k='old' n='2'/></t>"));
  {
    XmlDocument sourceDoc;
    ASSERT_TRUE(sourceDoc.ParseText("<s><a k='new'/><b m='3'>text</b></s>"));
    XmlCursor from(&sourceDoc);
    XmlCursor to(&targetDoc);
    ASSERT_TRUE(MergeTree(&to, &from, nullptr, CreateOrUpdate, nullptr, 0));
    // Compared while both documents are alive, since the source's strings can be read only inside
    // this block.
    EXPECT_EQ(Strings(targetDoc.root).SharedWith(Strings(sourceDoc.root)), 0u);
  }
  EXPECT_EQ(Shape(targetDoc.root), "t(a[k=new,n=2] b[m=3]{text})");
}

// Levels are matched through the depths the cursors start at, whatever
// they are.
TEST(MergeTree, AlignsCursorsStartingAtDifferentDepths) {
  XmlDocument targetDoc;
  ASSERT_TRUE(targetDoc.ParseText("<t><u><v><a/></v></u></t>"));
  XmlDocument sourceDoc;
  ASSERT_TRUE(sourceDoc.ParseText("<r><s><a k='1'><b/></a></s></r>"));
  XmlDocument filterDoc;
  ASSERT_TRUE(filterDoc.ParseText("<f><a><b/></a></f>"));
  XmlCursor target = OnElement(&targetDoc, "v");  // depth 2
  XmlCursor source = OnElement(&sourceDoc, "s");  // depth 1
  XmlCursor filter;
  // Attaching at a sets its depth to 0, so the step up to f gives -1. The three cursors thus start
  // at depths 2, 1 and -1, and only differences from those starts can line the levels up.
  filter.Attach(&filterDoc, filterDoc.root->firstChild);
  ASSERT_TRUE(filter.MoveToParent());  // on f at depth -1
  Script script({{'F', "*", "=", kCreate}, {'T', "*", "=", MergeAccept | MergeCopy}});
  script.source = &source;
  script.target = &target;
  script.filter = &filter;
  gScript = &script;
  bool result = MergeTree(&target, &source, &filter, RecordedMatch, RecordedCopy,
                          reinterpret_cast<uintptr_t>(&script));
  gScript = nullptr;
  EXPECT_TRUE(result);
  // Element a is accepted by the filter, found in the target and copied onto it. For b the filter
  // accepts too, but the target's a has no children, so there is no 'T' call and b is made.
  EXPECT_EQ(script.calls, "F a/a T a/a C a/a F b/b N b/b");
  EXPECT_EQ(Shape(targetDoc.root), "t(u(v(a[k=1](b))))");
  EXPECT_EQ(At(source) + " " + At(target) + " " + At(filter), "s@1 v@2 f@-1");
}

// A chain of levels elements below s, built by editing so it may be deeper
// than the parser allows; the deepest is named z.
void BuildChain(XmlDocument* doc, int levels) {
  // A failed assertion here leaves only this helper, and the calling test goes on with whatever
  // was built.
  ASSERT_NE(doc->CreateRoot("s"), nullptr);
  XmlCursor c(doc);
  // InsertElement leaves the cursor on the new element, so each pass goes one level deeper. With
  // levels = 3 the result is s, l, l, z, with z at depth 3.
  for (int i = 1; i <= levels; ++i) ASSERT_TRUE(c.InsertElement(i == levels ? "z" : "l", InsertLastChild));
}

uint32_t CreateAtZ(XmlCursor* source, XmlCursor* candidate, uintptr_t) {
  // Only z asks for creation while the levels above are merely accepted, so the target stays at
  // its root until the source reaches z. The lag to make up in one step then equals the length of
  // the chain.
  if (candidate != nullptr) return 0;
  return std::strcmp(source->GetName(), "z") == 0 ? MergeAccept | MergeCreate : MergeAccept;
}

// One creation step makes at most 64 levels; a deeper lag is refused before
// anything is made.
TEST(MergeTree, CreationStepIsLimitedTo64Levels) {
  // Values just below, at and just above the limit, and one far beyond it. At 64 the whole chain
  // is made; at 65 the merge fails and the target still has depth 0, not a partial chain of 64.
  for (int levels : {63, 64, 65, 200}) {
    XmlDocument sourceDoc;
    BuildChain(&sourceDoc, levels);
    XmlDocument targetDoc;
    ASSERT_TRUE(targetDoc.ParseText("<t/>"));
    XmlCursor source(&sourceDoc);
    XmlCursor target(&targetDoc);
    bool fits = levels <= 64;
    EXPECT_EQ(MergeTree(&target, &source, nullptr, CreateAtZ, nullptr, 0), fits) << levels;
    EXPECT_EQ(MaxDepth(targetDoc.root), fits ? levels : 0) << levels;
    EXPECT_EQ(target.GetNode(), targetDoc.root) << levels;
    EXPECT_EQ(source.GetNode(), sourceDoc.root) << levels;
  }
}

// Creation stops at the first level whose record cannot be had, so no
// deeper element lands a level too high.
TEST(MergeTree, CreationStopsAtTheFirstAllocationFailure) {
  XmlDocument sourceDoc;
  ASSERT_TRUE(sourceDoc.ParseText("<s><a><b><c/></b></a></s>"));
  XmlDocument targetDoc;
  ASSERT_NE(targetDoc.CreateRoot("t"), nullptr);
  // Room for exactly one more node record in the record block.
  while (XmlDocument::BlockRemaining(targetDoc.recordBlocks) >= 2 * targetDoc.nodeSize) {
    ASSERT_NE(targetDoc.AllocateAttribute(), nullptr);
  }
  // Confirms that the last attribute did not take too much; if a did not fit either, the injected
  // failure would hit a instead of b.
  ASSERT_GE(XmlDocument::BlockRemaining(targetDoc.recordBlocks), targetDoc.nodeSize);
  XmlCursor source(&sourceDoc);
  XmlCursor target(&targetDoc);
  Script script({{'S', "c", "", kCreate}, {'S', "*", "", kAccept}});
  script.source = &source;
  script.target = &target;
  gScript = &script;
  FaultGuard guard;
  MemoryFailAt(1, false);  // only the block for b's record fails
  bool result = MergeTree(&target, &source, nullptr, RecordedMatch, RecordedCopy,
                          reinterpret_cast<uintptr_t>(&script));
  MemoryResetFault();
  gScript = nullptr;
  EXPECT_FALSE(result);
  // Copying a is logged, but there is no entry for b or c: b got no record, and c is not tried,
  // since it would otherwise end up directly below a.
  EXPECT_EQ(script.calls, "S a S b S c N a/a");
  EXPECT_EQ(Shape(targetDoc.root), "t(a)");
  EXPECT_EQ(target.GetNode(), targetDoc.root);
}

uint32_t CreateAndRemove(XmlCursor* source, XmlCursor* candidate, uintptr_t) {
  // The source element a is accepted and its target namesake removed. When b then asks to be
  // created, its parent is no longer in the tree, and the insertion is refused.
  if (candidate == nullptr) return MergeAccept | MergeCreate;
  return std::strcmp(source->GetName(), candidate->GetName()) == 0 ? MergeAccept | MergeRemoveTarget
                                                                    : 0;
}

// An element made for a level whose insertion is refused goes back to the
// document: only the removed element itself stays outside tree and free
// lists, as removal leaves it until Reset.
TEST(MergeTree, RefusedInsertionGivesTheRecordBack) {
  XmlDocument sourceDoc;
  ASSERT_TRUE(sourceDoc.ParseText("<s><a><b/></a></s>"));
  XmlDocument targetDoc;
  ASSERT_TRUE(targetDoc.ParseText("<t><a/></t>"));
  XmlCursor source(&sourceDoc);
  XmlCursor target(&targetDoc);
  EXPECT_FALSE(MergeTree(&target, &source, nullptr, CreateAndRemove, nullptr, 0));
  EXPECT_EQ(Shape(targetDoc.root), "t");
  // Exactly one node record is unaccounted for, that of the removed a. A second one would mean
  // that the record made for b had been dropped.
  EXPECT_EQ(LostRecordBytes(targetDoc), targetDoc.nodeSize);
  // The record taken for b is on the free list, ready for use again.
  EXPECT_NE(targetDoc.freeNodes, nullptr);
}

// Both walks only move cursors: a chain of 10,000 levels is built in an
// empty target, level by level, and then updated in place.
TEST(MergeTree, MergesTreesTenThousandLevelsDeep) {
  const int kLevels = 10000;
  XmlDocument sourceDoc;
  BuildChain(&sourceDoc, kLevels);
  {
    XmlCursor deepest(&sourceDoc);
    // Follows first children to the end of the chain. The failed move leaves the cursor on z,
    // where the text is then set.
    while (deepest.MoveToFirstChild()) {
    }
    ASSERT_NE(deepest.SetValue("bottom"), nullptr);
  }
  XmlDocument targetDoc;
  ASSERT_TRUE(targetDoc.ParseText("<t/>"));
  XmlCursor source(&sourceDoc);
  XmlCursor target(&targetDoc);
  // Each level is created as soon as the source enters it, so the target lags by one level at a
  // time and the limit of 64 levels per step does not come into play.
  ASSERT_TRUE(MergeTree(&target, &source, nullptr, CreateAll, nullptr, 0));
  EXPECT_EQ(MaxDepth(targetDoc.root), kLevels);
  EXPECT_EQ(target.GetNode(), targetDoc.root);
  EXPECT_EQ(source.GetNode(), sourceDoc.root);

  XmlCursor bottom(&sourceDoc);
  while (bottom.MoveToFirstChild()) {
  }
  ASSERT_NE(bottom.SetValue("changed"), nullptr);
  // The same two cursors serve again because the first merge brought them back to the roots. Names
  // now match at each level, so elements are updated and none is added.
  ASSERT_TRUE(MergeTree(&target, &source, nullptr, CreateOrUpdate, nullptr, 0));
  EXPECT_EQ(MaxDepth(targetDoc.root), kLevels);
  XmlCursor check(&targetDoc);
  while (check.MoveToFirstChild()) {
  }
  // Reaching z at depth 10,000 with the new text shows that the update went down the whole chain
  // and changed the existing deepest element.
  EXPECT_EQ(check.GetDepth(), kLevels);
  EXPECT_STREQ(check.GetName(), "z");
  EXPECT_STREQ(check.GetValue(), "changed");
  EXPECT_EQ(target.GetDepth(), 0);
}

}  // namespace
