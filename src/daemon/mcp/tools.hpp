#pragma once
// The bodies of the tools this build runs. Each takes the arguments as the
// registry read them (only the fields given, values already checked) and
// answers a success result or an MCP error reply.

#include "daemon/mcp/registry.hpp"
#include "rag/query.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon::mcp {

ToolOutcome tool_cite_search(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_cite_status(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_cite_add(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_cite_sync_zotero(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_embed_text(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_score_nli(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_setup_pdf_ml(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_author_claim(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_commit_claim(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_get_provenance(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_retrieve(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_score_faithfulness(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_register_finding(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_register_no_findings(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_claim_verify(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_library_list(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_library_get_entry(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_library_ocr_blocks(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_claim_to_citations(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_report_feedback(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_compose(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rust_stats(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rust_list_crates(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rust_cites(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rust_find_symbol(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rust_find_impls(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rust_find_references(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rust_semantic_search(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_rag_query(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_code_search(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_code_find_symbol(const McpServer& s, const json::json& args, const CallContext& ctx);
ToolOutcome tool_update_status(const McpServer& s, const json::json& args, const CallContext& ctx);

// The query behind tamrow_rag_query and tamrow_code_search: a corpus name
// that is none of the five is "unknown corpus {}" (rag_bad_corpus); `k`
// defaults to 10 and is clamped to [1, 100]; a failed query is "rag query:
// {}" (rag_failure). Hits best first.
Result<std::vector<rag::UnitHit>, McpError> run_mcp_rag_query(const McpServer& s, std::string text,
                                                              const std::optional<std::string>& corpus,
                                                              std::optional<std::string> project,
                                                              std::optional<std::string> kind,
                                                              std::optional<std::uint64_t> k, bool hybrid);

// The tool error of a tool whose operation this build does not have.
ToolOutcome tool_not_available(std::string_view tool_name);

// The version argument of cite_add turned into the identifier handed on:
// `id` unchanged without a version, else the canonical arXiv id and "vN".
// Errors are the invalid-params replies of kind cite_add_bad_version.
Result<std::string, McpError> cite_add_identifier(std::string_view id, const std::optional<std::string>& version);

}  // namespace tamrow::daemon::mcp
