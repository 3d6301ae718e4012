/*
 * Supplies the servers' answers and the input files of a fidelity run. The two versions of the
 * paper go into tar.gz bundles behind versioned e-print routes, the query route answers with Atom
 * feeds, and a prefix route answers article searches. The citing bundle written to disk names the
 * same identifiers and title, so these strings have to agree: changing one side alone breaks the
 * match.
 */
#include "fidelity-runner/fixture.hpp"

#include "public-apis/eprint/eprint_bodies.hpp"

namespace tamrow::testing::fidelity_fixture {

std::string paper_v1() {
  return "\\documentclass{article}\n\\begin{document}\n"
         "\\begin{equation}a+b=c\\label{eq:sum}\\end{equation}\n"
         "\\begin{equation}x=y\\label{eq:gone}\\end{equation}\n"
         "\\begin{equation}p=q\\label{eq:mod}\\end{equation}\n"
         "\\[ w=w \\]\n"
         "\\[ u=v \\]\n"
         "\\begin{figure}\\caption{A}\\label{fig:a}\\end{figure}\n"
         "\\end{document}\n";
}

// Against the first version, z=0 is new in front and moves a+b=c from equation 1 to 2. With x=y
// gone, the third equation keeps its number and changes only in content, from p=q to p=Q. Of the
// unnumbered displays, w=w is removed and u=v moves up to first.
std::string paper_v2() {
  return "\\documentclass{article}\n\\begin{document}\n"
         "\\begin{equation}z=0\\label{eq:new}\\end{equation}\n"
         "\\begin{equation}a+b=c\\label{eq:sum}\\end{equation}\n"
         "\\begin{equation}p=Q\\label{eq:mod}\\end{equation}\n"
         "\\[ u=v \\]\n"
         "\\begin{figure}\\caption{A}\\label{fig:a}\\end{figure}\n"
         "\\end{document}\n";
}

std::string atom_feed(const std::string& id, unsigned version) {
  std::string entry;
  // Version 0 gives a well-formed feed without an entry, the answer for a paper that is not there.
  if (version != 0)
    entry = "<entry><id>http://arxiv.org/abs/" + id + "v" + std::to_string(version) +
            "</id><published>2023-01-02T00:00:00Z</published><title>Sums</title>"
            "<author><name>Ada Writer</name></author></entry>";
  return R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom">)" + entry + "</feed>";
}

void serve_arxiv(FakeHttpServer& server, int repeat) {
  std::vector<FakeResponse> v1, v2, crossref;
  for (int i = 0; i < repeat; ++i) {
    v1.push_back(FakeResponse::text(200, tar_gz_of({{"main.tex", paper_v1()}})));
    v2.push_back(FakeResponse::text(200, tar_gz_of({{"main.tex", paper_v2()}})));
    crossref.push_back(FakeResponse::json(
        200, R"({"status":"ok","message":{"items":[{"DOI":"10.1000/sums","title":["On Sums of Things"],)"
             R"("container-title":["Journal of Sums"]}]}})"));
  }
  server.on("GET", std::string("/e-print/") + kPaper + "v1", v1);
  server.on("GET", std::string("/e-print/") + kPaper + "v2", v2);
  // The probes come in identifier order: the paper, then the missing one.
  server.on("GET", "/api/query",
            {FakeResponse::text(200, atom_feed(kPaper, 2)), FakeResponse::text(200, atom_feed(kMissing, 0))});
  server.on_prefix("GET", "/works", crossref);
}

void write_citing_bundle(const TempDir& dir) {
  dir.write("paper.tex",
            "\\section{Intro}\n"
            "The sums appear in \\cite{drift}.\n\n"
            "As shown in \\eqref{eq:mod} \\cite{precise}.\n\n"
            "As shown by \\cite{stable}.\n\n"
            "We use \\cite{nopin}.\n\n"
            "See \\cite{missing}.\n\n"
            "As shown by \\cite{article}.\n\n"
            "See \\cite{usc}.\n\n"
            "See \\cite{nobib}.\n");
  // drift and precise pin v1 while the feed's latest is v2, stable pins v2, and nopin gives no
  // version. article has no eprint, only the title that the search answer also carries. nobib is
  // cited in paper.tex but has no entry here.
  dir.write("refs.bib",
            "@article{drift, title={Sums}, eprint={2301.00001v1}}\n"
            "@article{precise, title={Sums}, eprint={2301.00001v1}}\n"
            "@article{stable, title={Sums}, eprint={2301.00001v2}}\n"
            "@article{nopin, title={Sums}, eprint={2301.00001}}\n"
            "@article{missing, title={Gone}, eprint={2301.09999v1}}\n"
            "@article{article, title={On Sums of Things}, author={Doe, Jane and Roe, Richard}}\n"
            "@misc{usc, title={Civil action}, usc_title={42}, usc_section={1983}}\n");
}

}  // namespace tamrow::testing::fidelity_fixture
