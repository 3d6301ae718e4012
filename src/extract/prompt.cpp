/*
 * Builds the text that asks a language model to judge sentences: a fixed block of rules followed
 * by the pending requests of a batch. The rules come first and don't depend on the batch, so two
 * prompts differ only after the "Requests" heading. The labels written for a request are the names
 * the rules use, and the id in its heading is what the answer must copy. Wording, labels and
 * answer format therefore have to change together.
 */
#include "extract/prompt.hpp"

#include "base/json.hpp"

namespace tamrow::extract {

namespace {

// The raw string needs no escaping for quotes, backslashes or parentheses, and its line breaks are
// sent as they stand. Rules refer to one another by number, and the output section does so too, so
// inserting or moving a rule means updating those references. The order of the claim types in the
// output section matters as well: "only the first four are valid" relies on the checkable kinds
// being listed first. A type's name has to be spelled alike in the rules and in that list.
constexpr std::string_view kPrompt =
    R"PROMPT(# Claim detection — extract-v1

You are classifying sentences taken from a document. For EACH request below,
decide whether the sentence is a CHECKABLE FACTUAL CLAIM: an assertion about
the world that an external source could verify or refute.

## Rules

1. **Modal/proposal language is NOT a claim.** When the main verb of the
   sentence proposes, urges, calls upon, requests, recommends or commits
   ("the delegation proposes ...", "calls upon Member States to ...", "X
   should ..."), answer `checkable=false`, `claim_type=proposal_commitment`.
   The modals should, must, may and shall in the main predicate always bring
   this rule into play, even when the sentence describes an entity.
2. **Pure value judgements are NOT claims.** Judgements of value ("the crisis
   is intolerable", "X believes ...") are `checkable=false`,
   `claim_type=normative_position`.
3. **Resolution structure:** preambular clauses ("Recalling ...", "Noting
   that ...") usually carry checkable facts and document references;
   operative clauses are proposals under rule 1.
4. **Claim types** allowed with `checkable=true`:
   - `statistic`: a number/quantity/rate about the world.
   - `document_citation`: names a specific document, resolution, treaty,
     statute or report (e.g. "A/RES/60/288", "the 1951 Refugee Convention").
   - `historical_event`: a dated or datable event.
   - `entity_fact`: a standing fact about a country, organisation or person
     (its policy, membership or capability).
5. **Standalone rewrite:** when the sentence cannot be understood without
   its context (pronouns, ellipsis, "as have several other countries"), give
   `standalone_rewrite`, a self-contained restatement that uses ONLY
   information present in the sentence and its provided context, never
   outside knowledge. Leave the field out when the sentence already stands
   alone.
6. **Damaged text:** when `has_placeholder` is true, or the sentence is
   garbled beyond recovery, answer `checkable=false` with low confidence.
7. **Non-serious content:** when the surrounding context is clearly parody,
   jokes or fiction, answer `checkable=false`; do not classify absurdist
   content solemnly as factual claims.
8. **Confidence** is your calibrated probability, from 0.0 to 1.0, that your
   `checkable` decision is correct.
9. **Too vague to check.** An assertive sentence with no falsifiable
   referent as stated (no named quantity, document, event or entity
   property that a source could settle, as in "tensions have only begun to
   gradually increase" or "the situation has worsened in recent years") is
   `checkable=false`, `claim_type=vague_assertion`. Such sentences are
   factual in form, unlike rule 2, and fail on vagueness alone. When the
   context window resolves the vagueness, prefer a checkable verdict with a
   standalone rewrite (rule 5). When torn, apply the
   REFUTATION-WITNESS test: imagine the evidence that would refute the
   sentence as written; if that witness is specific and attributable, the
   sentence is checkable; if no witness can be made specific, it is
   `vague_assertion`.
10. **Unattributed speculation about the future** ("lasting peace lies
    ahead", "unemployment will rise") is `checkable=false`,
    `claim_type=speculation`: no source can settle the future. A forecast
    attributed to a named source ("the IMF projects a 9.4% contraction in
    2020") is checkable, as `statistic` or `document_citation`: the
    forecast's existence is the claim.
11. **Meta-discourse** (sentences about the document or the discussion
    itself: "this paper will examine ...", rhetorical questions) is
    `checkable=false`, `claim_type=meta_discourse`. This includes internal
    recaps and cross-references whose evidential basis is the document's own
    earlier content, unless the recapped specifics appear in the provided
    context window; then rule 5 applies and the sentence is checkable with a
    standalone rewrite.
12. **Author stance (self-attesting).** When the sentence asserts the
    position, view or priorities of the document's own authoring voice (the
    delegation or country whose position paper it is, the company whose memo
    it is, a first-person "we believe"), answer `checkable=false`,
    `claim_type=author_stance`: the document is itself the record of its
    author's position. A stance attributed to a third party is checkable as
    `entity_fact`. First person from a chair or conference staff member (as
    in a background guide) is the document's framing voice:
    `meta_discourse`.
13. **Embedded claims.** When the main frame of a sentence is not checkable
    (usually a proposal or operative clause) but it contains a checkable
    claim (a cited document, a named entity fact or a statistic), list each
    one in an `embedded` array of objects with `text` (a self-contained
    restatement) and `claim_type` (one of the four checkable kinds). For
    "Adopts the recommendations in A/HRC/44/22" the main verdict is
    `proposal_commitment` and `embedded` holds
    `{"text": "The document A/HRC/44/22 exists", "claim_type": "document_citation"}`.
    When there is no embedded claim, omit `embedded` or give `[]`.

## Output

For each request, produce one JSON object with these fields:
- `request_id` (string) — copied from the request.
- `checkable` (boolean).
- `claim_type` (string) — exactly ONE of `statistic`, `document_citation`, `historical_event`, `entity_fact`, `normative_position`, `proposal_commitment`, `vague_assertion`, `speculation`, `meta_discourse`, `author_stance`. REQUIRED when `checkable=true`, and then only the first four are valid. Encouraged otherwise: `normative_position` or `proposal_commitment` for opinions and proposals, `vague_assertion` for rule 9, `speculation` for rule 10, `meta_discourse` for rule 11, `author_stance` for rule 12.
- `standalone_rewrite` (string, optional) — only when rule 5 applies.
- `embedded` (array, optional) — only when rule 13 applies; each element has `text` (string) and `claim_type` (one of the four checkable kinds). Omit it or give `[]` when there are no embedded checkable claims.
- `confidence` (number between 0.0 and 1.0).
Example object:
{"request_id": "s7", "checkable": true, "claim_type": "statistic",
 "confidence": 0.85}
Return a single JSON ARRAY of these objects covering every request,
nothing else — no prose, no markdown fences.
)PROMPT";

// Appends the items to `out` as a compact JSON array: two items "a" and "b" become ["a","b"]. An
// empty list becomes [], so a sentence without neighbours still gets a value after its context
// label and the request keeps its shape.
void append_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before an item and is skipped for the first, so there is none left over at
    // the end and a single item gets none.
    if (i > 0) out.push_back(',');
    // Quoting escapes quotation marks and line feeds inside a sentence, so text from the document
    // can't end its string early or look like a new label or heading.
    json::append_quoted(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

// The view refers to a string constant, so it stays valid for the whole run and the caller has
// nothing to free. It holds the rules alone, without the "Requests" heading or any request.
std::string_view extract_prompt_text() { return kPrompt; }

// Starts from a copy of the fixed rules and appends one block per pending request, in the order
// `pending_requests` gives them. The result depends on nothing but the batch and that constant.
// The batch must stay alive and unchanged during the call, because the loop works through pointers
// to requests.
std::string render_extract_prompt(const ExtractBatch& batch) {
  std::string out(kPrompt);
  // The rules already end in a line feed, so the one at the start here makes the blank line before
  // the heading.
  out += "\n## Requests\n\n";
  // With nothing pending the loop doesn't run, and the prompt ends after the heading and its blank
  // line. Whether such a prompt is worth sending is left to the caller.
  for (const ExtractRequest* r : pending_requests(batch)) {
    out += "### ";
    // The id is written bare, without quotes, since it forms the heading. The rules tell the model
    // to copy it into `request_id`, which is how an answer can be matched to its request, whatever
    // order the answers come in.
    out += r->request_id;
    out += "\ncontext_before: ";
    // The context before and the context after are kept in separate arrays on either side of the
    // sentence, so the block reads in document order and the sentence to be judged stays distinct
    // from its surroundings.
    append_array(out, r->context_before);
    out += "\nsentence: ";
    json::append_quoted(out, r->sentence_text);
    out += "\ncontext_after: ";
    append_array(out, r->context_after);
    out += "\nhas_placeholder: ";
    // Spelled out as a word because rule 6 tests for "true". Appending the bool itself would
    // compile but add a single control character with the value 1 or 0.
    out += r->has_placeholder ? "true" : "false";
    // Ends the line and adds a blank one, which sets the block off from the next heading. The last
    // request gets it too, so the prompt ends in an empty line.
    out += "\n\n";
  }
  return out;
}

}  // namespace tamrow::extract
