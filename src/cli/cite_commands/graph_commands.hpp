#pragma once
// `tamrow cite llm-judge status|next|answer|commit` and `tamrow cite
// source-view`: the agent-judged classification exchange over a batch file,
// and what the citation graph knows about one source.

#include "cli/cite_commands/cite_commands.hpp"

namespace tamrow::cli::cite_cmd {

// The judge subcommands need no library: the batch file and, for commit,
// the graph under the data root are all they touch. `next` ends with status
// 1 when nothing is pending, which ends an agent's loop.
CmdExit run_llm_judge(const args::cite::LlmJudge& a, const CiteIo& io);

// Refuses to run when the graph file does not exist yet.
CmdStatus run_cite_source_view(const args::cite::SourceView& a, const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
