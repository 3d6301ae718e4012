// Judging an author's works: the verdict table, the ORCID claim, Crossref
// affiliations for works without institutions, and the co-author check.

#include "cite/authors/author_corroborate.hpp"

#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::authors {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Builds one work with the fields the verdicts read. The name is optional because a missing
// printed name and a blank one are separate inputs: the tie-break test passes none, the verdict
// table passes two spaces.
AuthorWork work(std::string doi, std::optional<std::string> name, std::vector<std::string> institutions,
                std::vector<std::string> coauthors = {}) {
  AuthorWork w;
  w.doi = std::move(doi);
  w.author_name_as_printed = std::move(name);
  w.author_institutions = std::move(institutions);
  w.coauthor_keys = std::move(coauthors);
  return w;
}

// The candidate has no ORCID, so a test that needs the ORCID path sets one on its own copy. The
// display name carries a middle initial which the printed names lack.
AuthorCandidate jane() {
  AuthorCandidate a;
  a.id = "A1";
  a.display_name = "Jane Q. Doe";
  return a;
}

class CorroborateTest : public ::testing::Test {
 protected:
  // The base URL points Crossref lookups at the fake server, so a test can count and inspect them.
  CorroborationSettings settings() {
    CorroborationSettings s;
    s.contact = "me@example.org";
    s.crossref_base_url = crossref_.base_url();
    return s;
  }
  FakeHttpServer crossref_;
  FakeHttpServer orcid_;
};

// University is dropped in spite of its length, and the three-letter MIT, ETH and Lab leave no
// token, while the four-letter dept stays. Tokens are lowercase, the two mentions of Physics merge
// in the set, and the two bytes of the u with umlaut stay inside their word.
TEST(AffiliationTokens, DistinctiveWordsOnly) {
  EXPECT_EQ(affiliation_tokens({"University of Oxford"}), (std::set<std::string>{"oxford"}));
  EXPECT_TRUE(affiliation_tokens({"MIT"}).empty());
  EXPECT_EQ(affiliation_tokens({"Dept. of Physics, ETH Z\xC3\xBCrich", "Physics Lab"}),
            (std::set<std::string>{"dept", "physics", "z\xC3\xBCrich"}));
}

// The first two works share the token oxford and so form the core the other rows are measured
// against. Jane Doe and J. Smith tie at three works and eight characters each; Jane Doe becomes
// the modal name and sorts later, since 'a' follows '.' in byte order. The row with a blank name
// is judged as consistent, not as a deviation.
TEST_F(CorroborateTest, VerdictTable) {
  // A 404 counts as missing evidence, not as a failure of the whole run, so the work without
  // institutions ends up as unverified.
  crossref_.on_prefix("GET", "/works/", {FakeResponse::json(404, "Resource not found.")});
  std::vector<AuthorWork> works = {
      work("10.1/core1", "Jane Doe", {"University of Oxford"}),
      work("10.1/core2", "Jane Doe", {"Oxford Dept of Physics"}),
      work("10.1/flag", "J. Smith", {"ETH Zurich"}),
      work("10.1/variant-shared", "J. Smith", {"Oxford"}),
      work("10.1/variant-unverified", "J. Smith", {}),
      work("10.1/consistent-other", "Jane Doe", {"Berlin Institute"}),
      work("10.1/blank-name", "  ", {"Paris Observatory"}),
  };
  auto verdicts = corroborate_author_identity(works, jane(), nullptr, settings());
  struct Expect {
    AttributionClass klass;
    const char* reason;
  };
  // The rows run parallel to the works above, so a new work needs its expectation at the same
  // position.
  const Expect expected[] = {
      {AttributionClass::Confirmed, "name + affiliation corroborated"},
      {AttributionClass::Confirmed, "name + affiliation corroborated"},
      {AttributionClass::Flagged, "name 'J. Smith' deviates from modal 'Jane Doe' and affiliation does not match"},
      {AttributionClass::Probable, "affiliation corroborated, name variant"},
      {AttributionClass::Probable, "name variant, affiliation unverified"},
      {AttributionClass::Probable, "name consistent, affiliation unverified"},
      {AttributionClass::Probable, "name consistent, affiliation unverified"},
  };
  // This has to be an assertion that stops the test, because the loop indexes the expected array
  // by verdict position.
  ASSERT_EQ(verdicts.size(), std::size(expected));
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    SCOPED_TRACE(works[i].doi);
    EXPECT_EQ(verdicts[i].work, works[i]);
    EXPECT_EQ(verdicts[i].klass, expected[i].klass);
    EXPECT_EQ(verdicts[i].reason, expected[i].reason);
  }
  // Only the work without institutions asked Crossref.
  ASSERT_EQ(crossref_.request_count(), 1u);
  // The slash inside the DOI is sent as it is, and the contact from the settings goes out as the
  // mailto parameter.
  EXPECT_EQ(crossref_.requests()[0].path, "/works/10.1/variant-unverified");
  EXPECT_EQ(crossref_.requests()[0].query, "mailto=me@example.org");
}

// Oxford, Cambridge and Zurich appear on one work apiece, so no affiliation word is shared and
// there is no core to contradict. The deviating name alone then gives Probable, where the same
// mismatch next to a core gives Flagged.
TEST_F(CorroborateTest, WithoutACoreNothingIsFlaggedByTheTable) {
  auto verdicts = corroborate_author_identity(
      {work("10.1/a", "Jane Doe", {"Oxford"}), work("10.1/a2", "Jane Doe", {"Cambridge"}),
       work("10.1/b", "Someone Else", {"ETH Zurich"})},
      jane(), nullptr, settings());
  EXPECT_EQ(verdicts[2].klass, AttributionClass::Probable);
  EXPECT_EQ(verdicts[2].reason, "name variant, affiliation unverified");
}

TEST_F(CorroborateTest, ModalNameTieBreaks) {
  // The two nameless works share Oxford and so supply a core without voting on the name. The probe
  // deviates in both name and place, which makes its reason quote the modal name; it is added last
  // so that back() finds its verdict.
  auto modal_of = [&](std::vector<AuthorWork> named) {
    named.push_back(work("10.1/c1", std::nullopt, {"Oxford"}));
    named.push_back(work("10.1/c2", std::nullopt, {"Oxford"}));
    named.push_back(work("10.1/probe", "Zed Zulu", {"Berlin"}));
    auto v = corroborate_author_identity(named, jane(), nullptr, settings());
    return v.back().reason;
  };
  std::vector<AuthorWork> longer;
  // J. Doe comes first in the list and ties with Jane Doe at three works, so a rule that kept the
  // first name seen would fail here.
  for (int i = 0; i < 3; ++i) longer.push_back(work("10.1/j" + std::to_string(i), "J. Doe", {}));
  for (int i = 0; i < 3; ++i) longer.push_back(work("10.1/n" + std::to_string(i), "Jane Doe", {}));
  // The works with a name but no institutions are looked up at Crossref. This reply has no
  // message, so they add no affiliation to the core.
  crossref_.on_prefix("GET", "/works/", {FakeResponse::json(200, R"({"status":"ok"})")});
  EXPECT_EQ(modal_of(longer), "name 'Zed Zulu' deviates from modal 'Jane Doe' and affiliation does not match");

  // Two works apiece and six characters apiece leave the spelling to decide. The strings first
  // differ at the fourth character, where ',' sorts after the space, and the expected modal name
  // is 'Doe, J'.
  std::vector<AuthorWork> later = {work("10.1/a", "Doe J.", {}), work("10.1/b", "Doe J.", {}),
                                   work("10.1/c", "Doe, J", {}), work("10.1/d", "Doe, J", {})};
  EXPECT_EQ(modal_of(later), "name 'Zed Zulu' deviates from modal 'Doe, J' and affiliation does not match");
}

TEST_F(CorroborateTest, OrcidClaimConfirmsWhateverElseDisagrees) {
  // The first value matches the work's DOI after trimming and lowercasing, and its type is
  // accepted in capitals. The second type has a trailing blank and is not taken as a DOI, which is
  // why the second work stays unclaimed. The group without external-ids must not spoil the reply.
  orcid_.on("GET", "/v3.0/0000-0002-1825-0097/works",
            {FakeResponse::json(200, R"({"group":[{"external-ids":{"external-id":[
                {"external-id-type":"DOI","external-id-value":" 10.1000/ABC "},
                {"external-id-type":"doi ","external-id-value":"10.1000/other"}]}},{"last-modified-date":null}]})")});
  AuthorCandidate author = jane();
  author.orcid = "https://orcid.org/0000-0002-1825-0097";
  auto client = new_orcid_client(orcid_.base_url());
  auto verdicts = corroborate_author_identity(
      {work("10.1000/abc", "Totally Different", {"Nowhere"}), work("10.1000/other", "Jane Doe", {"Somewhere"})},
      author, &client, settings());
  EXPECT_EQ(verdicts[0].klass, AttributionClass::Confirmed);
  EXPECT_EQ(verdicts[0].reason, "ORCID-claimed");
  EXPECT_NE(verdicts[1].reason, "ORCID-claimed");
  // One ORCID request serves both works; the claimed DOIs are not fetched again per work.
  ASSERT_EQ(orcid_.request_count(), 1u);
  EXPECT_EQ(orcid_.requests()[0].header("accept"), "application/json");
  EXPECT_EQ(orcid_.requests()[0].header("User-Agent"), "tamrow-cite/0.1");
  // Both works carry institutions, so there is no gap for Crossref to fill.
  EXPECT_EQ(crossref_.request_count(), 0u);
}

TEST_F(CorroborateTest, AnUnreadableOrcidReplyOnlyRemovesEvidence) {
  // A null group is read as an empty list of works, so the run goes on with the other evidence.
  orcid_.on_prefix("GET", "/v3.0/", {FakeResponse::json(200, R"({"group":null})")});
  AuthorCandidate author = jane();
  author.orcid = "0000-0002-1825-0097";
  auto client = new_orcid_client(orcid_.base_url());
  auto verdicts = corroborate_author_identity({work("10.1/a", "Jane Doe", {"Oxford"})}, author, &client, settings());
  EXPECT_EQ(orcid_.requests().at(0).path, "/v3.0/0000-0002-1825-0097/works");
  // One work at Oxford is too little to form a core, so even a matching name stays at Probable.
  EXPECT_EQ(verdicts.at(0).klass, AttributionClass::Probable);
  // value() throws if the fetch reports an error, so this line demands a successful but empty
  // result.
  EXPECT_TRUE(fetch_orcid_work_dois(client, "x").value().empty());
}

TEST_F(CorroborateTest, CrossrefAffiliationsOfMatchingFamiliesCount) {
  crossref_.on("GET", "/works/10.1/nx",
               {FakeResponse::json(200, R"({"message":{"author":[
                   {"family":"Doe-Smith","affiliation":[{"name":"Oxford Physics"},{"name":""}]},
                   {"family":"Other","affiliation":[{"name":"Berlin"}]}]}})")});
  // The family Doe matches the hyphenated Doe-Smith, the author named Other is left out, and the
  // empty affiliation name is dropped.
  auto names = fetch_crossref_affiliations(new_crossref_affil_client("me@example.org", crossref_.base_url()),
                                           "10.1/nx", "Doe");
  EXPECT_EQ(names, (std::vector<std::string>{"Oxford Physics"}));
  // An empty family name switches the filter off, so the affiliations of both authors come back in
  // reply order.
  auto all = fetch_crossref_affiliations(new_crossref_affil_client("me@example.org", crossref_.base_url()),
                                         "10.1/nx", "");
  EXPECT_EQ(all, (std::vector<std::string>{"Oxford Physics", "Berlin"}));

  // The third work lists no institutions. Crossref supplies Oxford Physics for it, whose token
  // oxford meets the core of the first two, and that lifts it to Confirmed.
  auto verdicts = corroborate_author_identity(
      {work("10.1/c1", "Jane Doe", {"Oxford"}), work("10.1/c2", "Jane Doe", {"Oxford"}), work("10.1/nx", "Jane Doe", {})},
      jane(), nullptr, settings());
  EXPECT_EQ(verdicts[2].klass, AttributionClass::Confirmed);
}

TEST_F(CorroborateTest, CoauthorCheck) {
  // The confirmed works bring in the collaborators roe r and poe p. The stranger shares neither,
  // the friend shares roe r, and the solo work has no co-authors to compare and so is not flagged.
  auto run = [&](int probable_extra) {
    std::vector<AuthorWork> works = {
        work("10.1/c1", "Jane Doe", {"Oxford"}, {"roe r"}), work("10.1/c2", "Jane Doe", {"Oxford"}, {"poe p"}),
        work("10.1/c3", "Jane Doe", {"Oxford"}),
        work("10.1/stranger", "Jane Doe", {}, {"xu x", "yu y"}),
        work("10.1/friend", "Jane Doe", {}, {"xu x", "roe r"}),
        work("10.1/solo", "Jane Doe", {}, {})};
    // These extra works have no co-authors themselves; they just shift the balance between
    // confirmed and probable works.
    for (int i = 0; i < probable_extra; ++i) works.push_back(work("10.1/p" + std::to_string(i), "Jane Doe", {}));
    return corroborate_author_identity(works, jane(), nullptr, settings());
  };
  auto balanced = run(0);  // 3 confirmed, 3 probable
  EXPECT_EQ(balanced[3].klass, AttributionClass::Flagged);
  EXPECT_EQ(balanced[3].reason, "no co-author overlap with the author's confirmed collaborators");
  EXPECT_EQ(balanced[4].klass, AttributionClass::Probable);
  EXPECT_EQ(balanced[5].klass, AttributionClass::Probable);

  // With four probable works against three confirmed ones the co-author check no longer flags, so
  // the stranger keeps Probable. At three against three it still applied.
  auto outnumbered = run(1);  // 3 confirmed, 4 probable
  EXPECT_EQ(outnumbered[3].klass, AttributionClass::Probable);
}

TEST_F(CorroborateTest, EmptyWorksStillAskOrcid) {
  // A reply without any group field is accepted as well.
  orcid_.on_prefix("GET", "/v3.0/", {FakeResponse::json(200, "{}")});
  AuthorCandidate author = jane();
  author.orcid = "https://orcid.org/0000-0001";
  auto client = new_orcid_client(orcid_.base_url());
  EXPECT_TRUE(corroborate_author_identity({}, author, &client, settings()).empty());
  EXPECT_EQ(orcid_.request_count(), 1u);
}

}  // namespace
}  // namespace tamrow::cite::authors
