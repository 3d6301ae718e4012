# PowerShell completion for tamrow; generated from its command table

using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName 'tamrow' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $subcommands = @{
        'tamrow' = @('init', 'check', 'build', 'status', 'doctor', 'verify', 'formalize', 'numerics', 'trace', 'coverage', 'stale-summaries', 'materialize', 'compose', 'claim', 'cite', 'rag', 'results', 'login', 'logout', 'whoami', 'rust', 'migrate', 'claude-plugin-path', 'daemon', 'update', 'reception', 'extract', 'explain', 'feedback', 'fleet', 'schema', 'completions', 'repl', 'pdf-ml', 'gpu', 'help')
        'tamrow__init' = @()
        'tamrow__check' = @()
        'tamrow__build' = @()
        'tamrow__status' = @()
        'tamrow__doctor' = @()
        'tamrow__verify' = @()
        'tamrow__formalize' = @('check', 'status', 'approve', 'receipt', 'help')
        'tamrow__formalize__check' = @()
        'tamrow__formalize__status' = @()
        'tamrow__formalize__approve' = @()
        'tamrow__formalize__receipt' = @()
        'tamrow__numerics' = @()
        'tamrow__trace' = @()
        'tamrow__coverage' = @()
        'tamrow__stale-summaries' = @()
        'tamrow__materialize' = @()
        'tamrow__compose' = @()
        'tamrow__claim' = @('add', 'ingest', 'verify', 'help')
        'tamrow__claim__add' = @()
        'tamrow__claim__ingest' = @()
        'tamrow__claim__verify' = @('one', 'all', 'help')
        'tamrow__claim__verify__one' = @()
        'tamrow__claim__verify__all' = @()
        'tamrow__cite' = @()
        'tamrow__rag' = @('query', 'sync', 'rebuild', 'status', 'doctor', 'prune', 'help')
        'tamrow__rag__query' = @()
        'tamrow__rag__sync' = @()
        'tamrow__rag__rebuild' = @()
        'tamrow__rag__status' = @()
        'tamrow__rag__doctor' = @()
        'tamrow__rag__prune' = @()
        'tamrow__results' = @('sync', 'status', 'trace', 'help')
        'tamrow__results__sync' = @()
        'tamrow__results__status' = @()
        'tamrow__results__trace' = @()
        'tamrow__login' = @()
        'tamrow__logout' = @()
        'tamrow__whoami' = @()
        'tamrow__rust' = @('index', 'find-symbol', 'find-impls', 'find-references', 'cites', 'semantic-search', 'list-crates', 'stats', 'help')
        'tamrow__rust__index' = @()
        'tamrow__rust__find-symbol' = @()
        'tamrow__rust__find-impls' = @()
        'tamrow__rust__find-references' = @()
        'tamrow__rust__cites' = @()
        'tamrow__rust__semantic-search' = @()
        'tamrow__rust__list-crates' = @()
        'tamrow__rust__stats' = @()
        'tamrow__migrate' = @()
        'tamrow__claude-plugin-path' = @()
        'tamrow__daemon' = @('install', 'start', 'stop', 'restart', 'status', 'uninstall', 'logs', 'help')
        'tamrow__daemon__install' = @()
        'tamrow__daemon__start' = @()
        'tamrow__daemon__stop' = @()
        'tamrow__daemon__restart' = @()
        'tamrow__daemon__status' = @()
        'tamrow__daemon__uninstall' = @()
        'tamrow__daemon__logs' = @()
        'tamrow__update' = @('check', 'apply', 'info', 'help')
        'tamrow__update__check' = @()
        'tamrow__update__apply' = @()
        'tamrow__update__info' = @()
        'tamrow__reception' = @('lookup', 'refresh', 'help')
        'tamrow__reception__lookup' = @()
        'tamrow__reception__refresh' = @()
        'tamrow__extract' = @('segment', 'gold-init', 'batch', 'embed-gold', 'prompt', 'answer-batch', 'eval', 'import', 'coherence', 'citations', 'help')
        'tamrow__extract__segment' = @()
        'tamrow__extract__gold-init' = @()
        'tamrow__extract__batch' = @()
        'tamrow__extract__embed-gold' = @()
        'tamrow__extract__prompt' = @()
        'tamrow__extract__answer-batch' = @()
        'tamrow__extract__eval' = @()
        'tamrow__extract__import' = @()
        'tamrow__extract__coherence' = @()
        'tamrow__extract__citations' = @()
        'tamrow__explain' = @()
        'tamrow__feedback' = @()
        'tamrow__fleet' = @()
        'tamrow__schema' = @()
        'tamrow__completions' = @()
        'tamrow__repl' = @()
        'tamrow__pdf-ml' = @('setup', 'status', 'ingest', 'help')
        'tamrow__pdf-ml__setup' = @()
        'tamrow__pdf-ml__status' = @()
        'tamrow__pdf-ml__ingest' = @()
        'tamrow__gpu' = @('release', 'resume', 'status', 'help')
        'tamrow__gpu__release' = @()
        'tamrow__gpu__resume' = @()
        'tamrow__gpu__status' = @()
    }
    $valueOptions = @{
        'tamrow' = @('--socket', '--format')
        'tamrow__init' = @('--socket', '--format')
        'tamrow__check' = @('--check', '--baseline', '--write-baseline', '--socket', '--format')
        'tamrow__build' = @('--socket', '--format')
        'tamrow__status' = @('--socket', '--format')
        'tamrow__doctor' = @('--socket', '--format')
        'tamrow__verify' = @('--entry', '--socket', '--format')
        'tamrow__formalize' = @('--socket', '--format')
        'tamrow__formalize__check' = @('--slice', '--lean-root', '--socket', '--format')
        'tamrow__formalize__status' = @('--lean-root', '--socket', '--format')
        'tamrow__formalize__approve' = @('--by', '--lean-root', '--socket', '--format')
        'tamrow__formalize__receipt' = @('--lean-root', '--socket', '--format')
        'tamrow__numerics' = @('--socket', '--format')
        'tamrow__trace' = @('--socket', '--format')
        'tamrow__coverage' = @('--socket', '--format')
        'tamrow__stale-summaries' = @('--socket', '--format')
        'tamrow__materialize' = @('--socket', '--format')
        'tamrow__compose' = @('--top-k', '--workspace', '--embedder', '--socket', '--format')
        'tamrow__claim' = @('--socket', '--format')
        'tamrow__claim__add' = @('--workspace', '--text', '--evidence', '--provenance', '--source-doc', '--speaker-label', '--socket', '--format')
        'tamrow__claim__ingest' = @('--workspace', '--socket', '--format')
        'tamrow__claim__verify' = @('--workspace', '--socket', '--format')
        'tamrow__claim__verify__one' = @('--workspace', '--socket', '--format')
        'tamrow__claim__verify__all' = @('--concurrency', '--workspace', '--socket', '--format')
        'tamrow__cite' = @('--library', '--socket', '--format')
        'tamrow__rag' = @('--rag-dir', '--library', '--socket', '--format')
        'tamrow__rag__query' = @('--k', '--corpus', '--project', '--kind', '--collection', '--rerank-depth', '--min-score', '--rag-dir', '--library', '--socket', '--format')
        'tamrow__rag__sync' = @('--corpus', '--root', '--project', '--rag-dir', '--library', '--socket', '--format')
        'tamrow__rag__rebuild' = @('--rag-dir', '--library', '--socket', '--format')
        'tamrow__rag__status' = @('--rag-dir', '--library', '--socket', '--format')
        'tamrow__rag__doctor' = @('--rag-dir', '--library', '--socket', '--format')
        'tamrow__rag__prune' = @('--corpus', '--project', '--rag-dir', '--library', '--socket', '--format')
        'tamrow__results' = @('--root', '--rag-dir', '--library', '--socket', '--format')
        'tamrow__results__sync' = @('--root', '--rag-dir', '--library', '--socket', '--format')
        'tamrow__results__status' = @('--id', '--root', '--rag-dir', '--library', '--socket', '--format')
        'tamrow__results__trace' = @('--root', '--rag-dir', '--library', '--socket', '--format')
        'tamrow__login' = @('--socket', '--format')
        'tamrow__logout' = @('--socket', '--format')
        'tamrow__whoami' = @('--socket', '--format')
        'tamrow__rust' = @('--socket', '--format')
        'tamrow__rust__index' = @('--socket', '--format')
        'tamrow__rust__find-symbol' = @('--kind', '--workspace', '--format', '--socket')
        'tamrow__rust__find-impls' = @('--workspace', '--format', '--socket')
        'tamrow__rust__find-references' = @('--workspace', '--format', '--socket')
        'tamrow__rust__cites' = @('--workspace', '--format', '--socket')
        'tamrow__rust__semantic-search' = @('--workspace', '--k', '--kind', '--format', '--socket')
        'tamrow__rust__list-crates' = @('--workspace', '--socket', '--format')
        'tamrow__rust__stats' = @('--workspace', '--socket', '--format')
        'tamrow__migrate' = @('--socket', '--format')
        'tamrow__claude-plugin-path' = @('--socket', '--format')
        'tamrow__daemon' = @('--socket', '--format')
        'tamrow__daemon__install' = @('--socket', '--format')
        'tamrow__daemon__start' = @('--socket', '--format')
        'tamrow__daemon__stop' = @('--socket', '--format')
        'tamrow__daemon__restart' = @('--socket', '--format')
        'tamrow__daemon__status' = @('--socket', '--format')
        'tamrow__daemon__uninstall' = @('--socket', '--format')
        'tamrow__daemon__logs' = @('--socket', '--format')
        'tamrow__update' = @('--socket', '--format')
        'tamrow__update__check' = @('--socket', '--format')
        'tamrow__update__apply' = @('--socket', '--format')
        'tamrow__update__info' = @('--socket', '--format')
        'tamrow__reception' = @('--socket', '--format')
        'tamrow__reception__lookup' = @('--base-url', '--socket', '--format')
        'tamrow__reception__refresh' = @('--base-url', '--socket', '--format')
        'tamrow__extract' = @('--socket', '--format')
        'tamrow__extract__segment' = @('--out', '--socket', '--format')
        'tamrow__extract__gold-init' = @('--out', '--socket', '--format')
        'tamrow__extract__batch' = @('--out', '--classifier', '--socket', '--format')
        'tamrow__extract__embed-gold' = @('--gold', '--out', '--socket', '--format')
        'tamrow__extract__prompt' = @('--socket', '--format')
        'tamrow__extract__answer-batch' = @('--responses', '--socket', '--format')
        'tamrow__extract__eval' = @('--gold', '--batches', '--socket', '--format')
        'tamrow__extract__import' = @('--dataset', '--out', '--socket', '--format')
        'tamrow__extract__coherence' = @('--socket', '--format')
        'tamrow__extract__citations' = @('--bib', '--socket', '--format')
        'tamrow__explain' = @('--socket', '--format')
        'tamrow__feedback' = @('--kind', '--title', '--body', '--context-file', '--dedup-key', '--socket', '--format')
        'tamrow__fleet' = @('--account-id', '--stale-secs', '--limit', '--socket', '--format')
        'tamrow__schema' = @('--socket', '--format')
        'tamrow__completions' = @('--socket', '--format')
        'tamrow__repl' = @('--socket', '--format')
        'tamrow__pdf-ml' = @('--socket', '--format')
        'tamrow__pdf-ml__setup' = @('--backend', '--socket', '--format')
        'tamrow__pdf-ml__status' = @('--backend', '--socket', '--format')
        'tamrow__pdf-ml__ingest' = @('--workspace', '--backend', '--socket', '--format')
        'tamrow__gpu' = @('--socket', '--format')
        'tamrow__gpu__release' = @('--socket', '--format')
        'tamrow__gpu__resume' = @('--socket', '--format')
        'tamrow__gpu__status' = @('--socket', '--format')
    }

    $node = 'tamrow'
    $skip = $false
    $elements = $commandAst.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element.Extent.StartOffset -ge $cursorPosition) { break }
        if ($element.Extent.EndOffset -ge $cursorPosition -and $element.Extent.Text -eq $wordToComplete) { break }
        $word = $element.Extent.Text
        if ($skip) { $skip = $false; continue }
        if ($word.StartsWith('-')) {
            if (-not $word.Contains('=') -and $valueOptions[$node] -ccontains $word) { $skip = $true }
        } elseif ($subcommands[$node] -ccontains $word) {
            $node = $node + '__' + $word
        }
    }

    $completions = @(switch ($node) {
        'tamrow' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('-V', '-V', [CompletionResultType]::ParameterName, 'Print version')
            [CompletionResult]::new('--version', '--version', [CompletionResultType]::ParameterName, 'Print version')
            [CompletionResult]::new('init', 'init', [CompletionResultType]::ParameterValue, 'Initialise a new Tamrow workspace in the current directory')
            [CompletionResult]::new('check', 'check', [CompletionResultType]::ParameterValue, 'Run all CI checks and report')
            [CompletionResult]::new('build', 'build', [CompletionResultType]::ParameterValue, 'Run xelatex + biber + xelatex + xelatex with checks gating')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Show workspace status (counts of nodes, citations, summaries, ...)')
            [CompletionResult]::new('doctor', 'doctor', [CompletionResultType]::ParameterValue, 'Print a self-diagnostic report: resolved paths, data-dir writability, active env overrides, daemon presence, recent crash logs. Use `--format json` and pass to `feedback --context-file`')
            [CompletionResult]::new('verify', 'verify', [CompletionResultType]::ParameterValue, 'Verify a single formal artefact (.lean / .smt2 / .py)')
            [CompletionResult]::new('formalize', 'formalize', [CompletionResultType]::ParameterValue, 'Formal CI between hand-written (LaTeX) proofs and Lean declarations')
            [CompletionResult]::new('numerics', 'numerics', [CompletionResultType]::ParameterValue, 'Run all \numverify aux records through the numerics orchestrator')
            [CompletionResult]::new('trace', 'trace', [CompletionResultType]::ParameterValue, 'Walk the hypergraph from a claim id and print its provenance tree')
            [CompletionResult]::new('coverage', 'coverage', [CompletionResultType]::ParameterValue, 'Report the fraction of claims that have at least one provenance edge')
            [CompletionResult]::new('stale-summaries', 'stale-summaries', [CompletionResultType]::ParameterValue, 'List summaries whose source PDF was modified more recently')
            [CompletionResult]::new('materialize', 'materialize', [CompletionResultType]::ParameterValue, 'Persist .aux records and .bib entries into the hypergraph; build Provenance hyperedges per claim. Idempotent over node identity')
            [CompletionResult]::new('compose', 'compose', [CompletionResultType]::ParameterValue, 'Fan out a query across the semantic / code / Lean layers and return a unified `EvidencePack`. Use --format json for the canonical wire form')
            [CompletionResult]::new('claim', 'claim', [CompletionResultType]::ParameterValue, 'Author claims and bulk-ingest corpora into a workspace via the daemon. Requires the daemon to be running on `--socket`')
            [CompletionResult]::new('cite', 'cite', [CompletionResultType]::ParameterValue, 'Canonical citation library: add, render, sync, status, ...')
            [CompletionResult]::new('rag', 'rag', [CompletionResultType]::ParameterValue, 'Unified RAG over the library, Lean graph, and code: query, sync, status')
            [CompletionResult]::new('results', 'results', [CompletionResultType]::ParameterValue, 'Results graph: ingest theorem macros, compute verification status, trace provenance. Subcommands: sync')
            [CompletionResult]::new('login', 'login', [CompletionResultType]::ParameterValue, 'Sign in via device-code login: request a code, show it, then poll until the web page approves it')
            [CompletionResult]::new('logout', 'logout', [CompletionResultType]::ParameterValue, 'Sign out: revoke and remove the stored device-login token')
            [CompletionResult]::new('whoami', 'whoami', [CompletionResultType]::ParameterValue, 'Report who this machine is signed in as, which credential answered. Exits 51 when signed out, so a script can branch on it')
            [CompletionResult]::new('rust', 'rust', [CompletionResultType]::ParameterValue, 'Semantic queries over an indexed Rust workspace')
            [CompletionResult]::new('migrate', 'migrate', [CompletionResultType]::ParameterValue, 'Move an existing install onto the managed layout: the tree at `<tamrow root>/bin`, a shell profile hook, and the MCP server registered at user scope. Re-runnable, and it never deletes the folder it moved away from. `--dry-run` reports the plan')
            [CompletionResult]::new('claude-plugin-path', 'claude-plugin-path', [CompletionResultType]::ParameterValue, 'Stage a Claude Code plugin directory and print its absolute path. This is the command a marketplace entry names as a command source, so it prints one path and nothing else, whatever `--format` says')
            [CompletionResult]::new('daemon', 'daemon', [CompletionResultType]::ParameterValue, 'Manage the Tamrow background daemon (install, start, stop, …)')
            [CompletionResult]::new('update', 'update', [CompletionResultType]::ParameterValue, 'Self-update: check, apply, info. A bare `tamrow update` checks, which is the form the install contract documents')
            [CompletionResult]::new('reception', 'reception', [CompletionResultType]::ParameterValue, 'Citation-reception aggregate view (Layer-1 R2 dataset)')
            [CompletionResult]::new('extract', 'extract', [CompletionResultType]::ParameterValue, 'Claim detection: segmentation, gold sets, LLM batches, eval')
            [CompletionResult]::new('explain', 'explain', [CompletionResultType]::ParameterValue, 'Print the explanation for an Tamrow error code (e.g. `tamrow explain E3002`). Use `--list` to see every code in the taxonomy')
            [CompletionResult]::new('feedback', 'feedback', [CompletionResultType]::ParameterValue, 'Submit feedback (bug report, feature request, or suggestion) to Tamrow.')
            [CompletionResult]::new('fleet', 'fleet', [CompletionResultType]::ParameterValue, 'Show fleet update telemetry (admin). Requires `TAMROW_ADMIN_KEY`')
            [CompletionResult]::new('schema', 'schema', [CompletionResultType]::ParameterValue, 'Emit the full CLI surface (subcommands, args, exit codes, error codes, envelope shape) as JSON for agent self-discovery')
            [CompletionResult]::new('completions', 'completions', [CompletionResultType]::ParameterValue, 'Print shell completions for the named shell (bash, zsh, fish, powershell, elvish)')
            [CompletionResult]::new('repl', 'repl', [CompletionResultType]::ParameterValue, 'NDJSON batch mode for long-running agents. Reads `{cmd, args, id}` requests on stdin and emits envelope responses on stdout, one per line. EOF or `{"cmd":"exit"}` ends the session')
            [CompletionResult]::new('pdf-ml', 'pdf-ml', [CompletionResultType]::ParameterValue, 'Provision and run the PDF→MD/LaTeX ML worker')
            [CompletionResult]::new('gpu', 'gpu', [CompletionResultType]::ParameterValue, 'Control where the reranker lives. Use `release --hold` before a job that needs the GPU')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__init' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__check' {
            [CompletionResult]::new('--check', '--check', [CompletionResultType]::ParameterName, 'Run only the named check (e.g. `em_dashes`, `quote_style`). May be repeated to run a subset')
            [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Emit machine-readable JSON diagnostics on stdout instead of the default coloured human-readable output')
            [CompletionResult]::new('--baseline', '--baseline', [CompletionResultType]::ParameterName, 'Path to a baseline file. Diagnostics whose `<file>:<line>:<check>` triple appears in the baseline are silenced. Use `--write-baseline` to generate one')
            [CompletionResult]::new('--write-baseline', '--write-baseline', [CompletionResultType]::ParameterName, 'Write the current diagnostics as a baseline file at the given path and exit 0. Future runs with `--baseline <path>` will silence everything in this baseline')
            [CompletionResult]::new('--fix', '--fix', [CompletionResultType]::ParameterName, 'Auto-fix safe rule violations: em-dashes (--- and U+2014 become ", "), straight ASCII double-quotes (converted to LaTeX backtick-pair style), and known abbreviation typesetting (sigma-algebra becomes \(\sigma\)-algebra). Other rules are reported but not auto-fixed')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__build' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__status' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__doctor' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__verify' {
            [CompletionResult]::new('--entry', '--entry', [CompletionResultType]::ParameterName, 'Optional named entry point inside the artefact')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__formalize' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('check', 'check', [CompletionResultType]::ParameterValue, 'Verify every in-scope binding (resolve, sorry-free, axiom-audited, drift-locked) and exit nonzero on any non-live binding')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Read-only status table; never fails on binding status')
            [CompletionResult]::new('approve', 'approve', [CompletionResultType]::ParameterValue, 'Record a human sign-off: render the receipt (LaTeX statement against the Lean type and its machine prose), confirm, then write the drift lock. On a terminal without `--yes` it prompts; `--yes` writes non-interactively')
            [CompletionResult]::new('receipt', 'receipt', [CompletionResultType]::ParameterValue, 'Re-print the stored sign-off as a receipt (read-only), re-deriving the current machine prose from the Lean type')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__formalize__check' {
            [CompletionResult]::new('--slice', '--slice', [CompletionResultType]::ParameterName, 'Restrict to the dependency closure of this binding id')
            [CompletionResult]::new('--fail-on-dag', '--fail-on-dag', [CompletionResultType]::ParameterName, 'Treat DAG discrepancies (claimed-but-unused / used-but-undeclared) as hard failures rather than warnings')
            [CompletionResult]::new('--lean-root', '--lean-root', [CompletionResultType]::ParameterName, 'The Lean project root. Defaults to `[formalize].lean_root` in `.tamrow.toml`, then to `<workspace>/lean`')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__formalize__status' {
            [CompletionResult]::new('--lean-root', '--lean-root', [CompletionResultType]::ParameterName, 'The Lean project root. Defaults to `[formalize].lean_root` in `.tamrow.toml`, then to `<workspace>/lean`')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__formalize__approve' {
            [CompletionResult]::new('--by', '--by', [CompletionResultType]::ParameterName, 'Approver identity recorded in the lock')
            [CompletionResult]::new('--yes', '--yes', [CompletionResultType]::ParameterName, 'Write the lock entry without the interactive prompt (CI re-sign)')
            [CompletionResult]::new('--lean-root', '--lean-root', [CompletionResultType]::ParameterName, 'The Lean project root. Defaults to `[formalize].lean_root` in `.tamrow.toml`, then to `<workspace>/lean`')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__formalize__receipt' {
            [CompletionResult]::new('--lean-root', '--lean-root', [CompletionResultType]::ParameterName, 'The Lean project root. Defaults to `[formalize].lean_root` in `.tamrow.toml`, then to `<workspace>/lean`')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__numerics' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__trace' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__coverage' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__stale-summaries' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__materialize' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__compose' {
            [CompletionResult]::new('--top-k', '--top-k', [CompletionResultType]::ParameterName, 'Per-layer top-k. Defaults to 5')
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Override the workspace root (default: cwd)')
            [CompletionResult]::new('--embedder', '--embedder', [CompletionResultType]::ParameterName, 'Embedder for the semantic layer: `bge` (default, on-device ONNX) or `fastembed` (requires TAMROW_FASTEMBED). Resolved through the same `tamrow_ml::resolve_embedder` every other command uses, so compose''s dense scores are comparable with theirs')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__claim' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('add', 'add', [CompletionResultType]::ParameterValue, 'Author one claim into a workspace')
            [CompletionResult]::new('ingest', 'ingest', [CompletionResultType]::ParameterValue, 'Bulk-ingest a JSON file containing an array of claim objects')
            [CompletionResult]::new('verify', 'verify', [CompletionResultType]::ParameterValue, 'Walk a claim''s `evidenced_by` edges and validate each piece against its source layer. Runs locally against the on-disk workspace (no daemon required)')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__claim__add' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Target workspace id (the ULID returned by `POST /workspaces`)')
            [CompletionResult]::new('--text', '--text', [CompletionResultType]::ParameterName, 'The claim text')
            [CompletionResult]::new('--evidence', '--evidence', [CompletionResultType]::ParameterName, 'Comma-separated evidence specifiers.  Each entry is one of: `node_id:<NODEID>`           — point at an existing node `code:<CANONICAL_PATH>`      — e.g. `code:std::sync::Mutex` `pdf:<PATH>:<PAGE>:<Y0>:<Y1>` — Y0/Y1 in fractional units (0.0-1.0) `lean:<PROJECT_KEY>:<DECL_PATH>` — e.g. `lean:0fe0aaef24a8b339:Mathlib.Topology.Basic.continuous_id`')
            [CompletionResult]::new('--provenance', '--provenance', [CompletionResultType]::ParameterName, 'Provenance: typed, manual, ingested, mined')
            [CompletionResult]::new('--verified', '--verified', [CompletionResultType]::ParameterName, 'Whether the claim should be marked verified at creation time')
            [CompletionResult]::new('--source-doc', '--source-doc', [CompletionResultType]::ParameterName, 'Optional source-doc identifier (e.g. arXiv id, PDF basename)')
            [CompletionResult]::new('--speaker-label', '--speaker-label', [CompletionResultType]::ParameterName, 'Optional speaker label (e.g. `@alice`); resolved through `tamrow_claims::PrincipalLabels`')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__claim__ingest' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Target workspace id')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__claim__verify' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Override the workspace root (default: cwd)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('one', 'one', [CompletionResultType]::ParameterValue, 'Verify a single claim by its `claim_id` attribute (the `\claim{<id>}{...}` first argument, NOT the substrate `NodeId`)')
            [CompletionResult]::new('all', 'all', [CompletionResultType]::ParameterValue, 'Verify every claim in the workspace')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__claim__verify__one' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Override the workspace root (default: cwd)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__claim__verify__all' {
            [CompletionResult]::new('--continue-on-error', '--continue-on-error', [CompletionResultType]::ParameterName, 'Continue verifying even after the first per-claim failure')
            [CompletionResult]::new('--concurrency', '--concurrency', [CompletionResultType]::ParameterName, 'Maximum number of concurrent verifies. Default 64')
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Override the workspace root (default: cwd)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__cite' {
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rag' {
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('query', 'query', [CompletionResultType]::ParameterValue, 'Search the unified index')
            [CompletionResult]::new('sync', 'sync', [CompletionResultType]::ParameterValue, 'Reconcile a corpus into the index. Supports `library` and `filesystem`')
            [CompletionResult]::new('rebuild', 'rebuild', [CompletionResultType]::ParameterValue, 'Wipe and rebuild the index from scratch (library corpus)')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Per-corpus counts and the model in use')
            [CompletionResult]::new('doctor', 'doctor', [CompletionResultType]::ParameterValue, 'Report drift between the registry and the vector backend')
            [CompletionResult]::new('prune', 'prune', [CompletionResultType]::ParameterValue, 'Drop every unit of a corpus from the index')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__rag__query' {
            [CompletionResult]::new('--k', '--k', [CompletionResultType]::ParameterName, 'k')
            [CompletionResult]::new('--corpus', '--corpus', [CompletionResultType]::ParameterName, 'Restrict to a corpus: `library`, `lean`, or `code`')
            [CompletionResult]::new('--project', '--project', [CompletionResultType]::ParameterName, 'Restrict to a project / workspace key')
            [CompletionResult]::new('--kind', '--kind', [CompletionResultType]::ParameterName, 'Restrict to a unit kind (e.g. `pdf_chunk`, `lean_decl`, `code_item`)')
            [CompletionResult]::new('--collection', '--collection', [CompletionResultType]::ParameterName, 'Restrict to the members of a citation collection (e.g. `legal`). Resolves the collection''s entry keys and scopes the search to them')
            [CompletionResult]::new('--hybrid', '--hybrid', [CompletionResultType]::ParameterName, 'Fuse lexical (BM25) with dense via RRF')
            [CompletionResult]::new('--rerank', '--rerank', [CompletionResultType]::ParameterName, 'Reorder the shortlist with a local cross-encoder before returning it. Retrieves `--rerank-depth` candidates, scores each against the query, and keeps the best `k`. Reported scores become the model''s raw logits rather than cosines')
            [CompletionResult]::new('--rerank-depth', '--rerank-depth', [CompletionResultType]::ParameterName, 'How many candidates to retrieve before reranking. Recall is whatever the dense stage puts inside this depth, so raising it is what lets the reranker find something the dense order buried')
            [CompletionResult]::new('--min-score', '--min-score', [CompletionResultType]::ParameterName, 'Return nothing rather than the least bad match when no candidate scores at least this logit. Requires `--rerank`: a cosine cannot carry this decision, since a query the corpus cannot answer scores 0.755 against 0.911 for one it answers well. Pass `0` for the model''s own relevance boundary')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rag__sync' {
            [CompletionResult]::new('--corpus', '--corpus', [CompletionResultType]::ParameterName, 'corpus')
            [CompletionResult]::new('--shallow', '--shallow', [CompletionResultType]::ParameterName, 'Index title-level `entry` units only, skipping the body-level `pdf_chunk` passages read from each entry''s full-text store (`<lib>/ocr/<key>.jsonl`). Faster, and safe: a shallow pass reconciles entry units alone and leaves existing passages alone')
            [CompletionResult]::new('--force', '--force', [CompletionResultType]::ParameterName, 'Proceed even when the reconcile would drop most of the corpus')
            [CompletionResult]::new('--root', '--root', [CompletionResultType]::ParameterName, 'Root directory to walk for `.md` files. Required when `--corpus filesystem`')
            [CompletionResult]::new('--project', '--project', [CompletionResultType]::ParameterName, 'Project name used to scope filesystem units in the index (e.g. `mun-archives`). Required when `--corpus filesystem`')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rag__rebuild' {
            [CompletionResult]::new('--deep', '--deep', [CompletionResultType]::ParameterName, 'Index body-level `pdf_chunk` passages (see `sync --deep`)')
            [CompletionResult]::new('--force', '--force', [CompletionResultType]::ParameterName, 'Proceed even though non-library corpora will be wiped and not rebuilt')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rag__status' {
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rag__doctor' {
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rag__prune' {
            [CompletionResult]::new('--corpus', '--corpus', [CompletionResultType]::ParameterName, 'corpus')
            [CompletionResult]::new('--project', '--project', [CompletionResultType]::ParameterName, 'Narrow to one project within the corpus (a workspace id for `code` and `workspace`, a project name for `filesystem`)')
            [CompletionResult]::new('--yes', '--yes', [CompletionResultType]::ParameterName, 'Confirm the drop. Without it the command reports what it would remove and exits non-zero')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__results' {
            [CompletionResult]::new('--root', '--root', [CompletionResultType]::ParameterName, 'Workspace root (default: current directory)')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the citation library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('sync', 'sync', [CompletionResultType]::ParameterValue, 'Scan macros, persist the subgraph, and embed statements')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Report each theorem''s verification status, computed from its artifacts')
            [CompletionResult]::new('trace', 'trace', [CompletionResultType]::ParameterValue, 'Walk a theorem''s proof-uses and cite edges, hydrating cited library entries and annotating every node with its computed status')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__results__sync' {
            [CompletionResult]::new('--root', '--root', [CompletionResultType]::ParameterName, 'Workspace root (default: current directory)')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the citation library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__results__status' {
            [CompletionResult]::new('--id', '--id', [CompletionResultType]::ParameterName, 'Restrict to a single theorem id')
            [CompletionResult]::new('--root', '--root', [CompletionResultType]::ParameterName, 'Workspace root (default: current directory)')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the citation library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__results__trace' {
            [CompletionResult]::new('--root', '--root', [CompletionResultType]::ParameterName, 'Workspace root (default: current directory)')
            [CompletionResult]::new('--rag-dir', '--rag-dir', [CompletionResultType]::ParameterName, 'Override the RAG directory (default: `~/.tamrow/rag`)')
            [CompletionResult]::new('--library', '--library', [CompletionResultType]::ParameterName, 'Override the citation library root (default: `~/.tamrow/library`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__login' {
            [CompletionResult]::new('--emit-code', '--emit-code', [CompletionResultType]::ParameterName, 'Print the verification URL and user code, then exit 0 without polling. For an agent that wants to hand the sign-in to the person at the keyboard: the JSON envelope carries a `user_instruction` sentence to relay, and the person runs the approval in their own browser while the agent gets on with something else')
            [CompletionResult]::new('--no-browser', '--no-browser', [CompletionResultType]::ParameterName, 'Do not open a browser; print the URL instead. Also honoured as `TAMROW_NO_BROWSER=1`. Implied over SSH and on a Linux box with no display')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__logout' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__whoami' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('index', 'index', [CompletionResultType]::ParameterValue, 'Index a Rust workspace (or the current directory''s workspace)')
            [CompletionResult]::new('find-symbol', 'find-symbol', [CompletionResultType]::ParameterValue, 'Look up a symbol by name (substring match)')
            [CompletionResult]::new('find-impls', 'find-impls', [CompletionResultType]::ParameterValue, 'List impls of a trait, or impls for a type')
            [CompletionResult]::new('find-references', 'find-references', [CompletionResultType]::ParameterValue, 'Find symbols that reference a given symbol (via tamrow.code.references edges)')
            [CompletionResult]::new('cites', 'cites', [CompletionResultType]::ParameterValue, 'List the literature a symbol cites (resolves `[@key]` doc markers against the cite library)')
            [CompletionResult]::new('semantic-search', 'semantic-search', [CompletionResultType]::ParameterValue, 'Semantic (embedding kNN) search over code by natural-language query')
            [CompletionResult]::new('list-crates', 'list-crates', [CompletionResultType]::ParameterValue, 'List crates known to the indexed workspace')
            [CompletionResult]::new('stats', 'stats', [CompletionResultType]::ParameterValue, 'Aggregate node + edge counts by kind for a workspace')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__rust__index' {
            [CompletionResult]::new('--force', '--force', [CompletionResultType]::ParameterName, 'Delete the existing store and rebuild from scratch. Without this flag, re-running resumes from where a previous invocation left off')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust__find-symbol' {
            [CompletionResult]::new('--kind', '--kind', [CompletionResultType]::ParameterName, 'Restrict to kind: fn | struct | enum | trait | impl | module | ...')
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Path to workspace root (defaults to CWD''s workspace)')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format: human (default) | json')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust__find-impls' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Path to workspace root (defaults to CWD''s workspace)')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format: human (default) | json')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust__find-references' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Path to workspace root (defaults to CWD''s workspace)')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format: human (default) | json')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust__cites' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Path to workspace root (defaults to CWD''s workspace)')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format: human (default) | json')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust__semantic-search' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Path to workspace root (defaults to CWD''s workspace)')
            [CompletionResult]::new('--k', '--k', [CompletionResultType]::ParameterName, 'Max hits (default 10)')
            [CompletionResult]::new('--kind', '--kind', [CompletionResultType]::ParameterName, 'Optional kind filter (fn / struct / trait / ...)')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format: human (default) | json')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust__list-crates' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Path to workspace root (defaults to CWD''s workspace)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__rust__stats' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'Path to workspace root (defaults to CWD''s workspace)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__migrate' {
            [CompletionResult]::new('--dry-run', '--dry-run', [CompletionResultType]::ParameterName, 'Report what would change and change nothing')
            [CompletionResult]::new('--no-client', '--no-client', [CompletionResultType]::ParameterName, 'Leave the Claude Code registration alone')
            [CompletionResult]::new('--no-modify-path', '--no-modify-path', [CompletionResultType]::ParameterName, 'Write no shell profile hook')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__claude-plugin-path' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__daemon' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('install', 'install', [CompletionResultType]::ParameterValue, 'Register the daemon with the OS service manager (idempotent)')
            [CompletionResult]::new('start', 'start', [CompletionResultType]::ParameterValue, 'Start the daemon (idempotent)')
            [CompletionResult]::new('stop', 'stop', [CompletionResultType]::ParameterValue, 'Stop the running daemon (idempotent)')
            [CompletionResult]::new('restart', 'restart', [CompletionResultType]::ParameterValue, 'Restart the daemon (stop then start)')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Print the daemon''s current status and log path')
            [CompletionResult]::new('uninstall', 'uninstall', [CompletionResultType]::ParameterValue, 'Remove the OS service registration')
            [CompletionResult]::new('logs', 'logs', [CompletionResultType]::ParameterValue, 'Show recent daemon log lines')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__daemon__install' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__daemon__start' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__daemon__stop' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__daemon__restart' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__daemon__status' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__daemon__uninstall' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__daemon__logs' {
            [CompletionResult]::new('-f', '-f', [CompletionResultType]::ParameterName, 'Stream new log lines as they arrive (like `tail -f`)')
            [CompletionResult]::new('--follow', '--follow', [CompletionResultType]::ParameterName, 'Stream new log lines as they arrive (like `tail -f`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__update' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('check', 'check', [CompletionResultType]::ParameterValue, 'Check whether a newer version is available (does not install)')
            [CompletionResult]::new('apply', 'apply', [CompletionResultType]::ParameterValue, 'Download, verify, and install the latest release; then restart the daemon')
            [CompletionResult]::new('info', 'info', [CompletionResultType]::ParameterValue, 'Print current version, embedded pubkey fingerprint, and update channel')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__update__check' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__update__apply' {
            [CompletionResult]::new('--allow-major', '--allow-major', [CompletionResultType]::ParameterName, 'Allow major-version upgrades (these require explicit opt-in per spec §6.3)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__update__info' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__reception' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('lookup', 'lookup', [CompletionResultType]::ParameterValue, 'Fetch and display the reception aggregate for `canonical-id`')
            [CompletionResult]::new('refresh', 'refresh', [CompletionResultType]::ParameterValue, 'Force-refresh a single reception blob by invalidating its cache')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__reception__lookup' {
            [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Emit machine-readable JSON instead of the default human-readable aggregate')
            [CompletionResult]::new('--base-url', '--base-url', [CompletionResultType]::ParameterName, 'Override the reception base URL (defaults to `https://tamrow.dev`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__reception__refresh' {
            [CompletionResult]::new('--base-url', '--base-url', [CompletionResultType]::ParameterName, 'Override the reception base URL')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('segment', 'segment', [CompletionResultType]::ParameterValue, 'Preprocess + segment a document into sentences (writes <stem>.segments.json)')
            [CompletionResult]::new('gold-init', 'gold-init', [CompletionResultType]::ParameterValue, 'Generate an annotation skeleton from a segmentation (writes <stem>.gold.toml). Refuses to overwrite an existing gold file unless --force is passed, to prevent clobbering human annotations')
            [CompletionResult]::new('batch', 'batch', [CompletionResultType]::ParameterValue, 'Create an LLM extraction batch from a segmentation (writes <stem>.batch.json)')
            [CompletionResult]::new('embed-gold', 'embed-gold', [CompletionResultType]::ParameterValue, 'Embed gold sentences with the native bge embedder and write a feature file (TCLF) for `train-claim-classifier`. Fully in-house: no Python')
            [CompletionResult]::new('prompt', 'prompt', [CompletionResultType]::ParameterValue, 'Print the rendered prompt for all pending requests in a batch')
            [CompletionResult]::new('answer-batch', 'answer-batch', [CompletionResultType]::ParameterValue, 'Apply a JSON array of answers to a batch (in place)')
            [CompletionResult]::new('eval', 'eval', [CompletionResultType]::ParameterValue, 'Score answered batches against gold labels')
            [CompletionResult]::new('import', 'import', [CompletionResultType]::ParameterValue, 'Import a labeled external dataset (CSV) into segments + gold (`binary_only`)')
            [CompletionResult]::new('coherence', 'coherence', [CompletionResultType]::ParameterValue, 'Deterministic writer checks; reports count-mismatch nudges in a document')
            [CompletionResult]::new('citations', 'citations', [CompletionResultType]::ParameterValue, 'Resolve in-text citations against the document''s own reference apparatus')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__extract__segment' {
            [CompletionResult]::new('--out', '--out', [CompletionResultType]::ParameterName, 'Output directory for artifacts')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__gold-init' {
            [CompletionResult]::new('--out', '--out', [CompletionResultType]::ParameterName, 'out')
            [CompletionResult]::new('--force', '--force', [CompletionResultType]::ParameterName, 'Overwrite an existing gold file (DESTRUCTIVE: discards existing annotations)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__batch' {
            [CompletionResult]::new('--out', '--out', [CompletionResultType]::ParameterName, 'out')
            [CompletionResult]::new('--prefilter', '--prefilter', [CompletionResultType]::ParameterName, 'Run the deterministic not-checkable prefilter: pre-answer obvious non-claims (headings, operative clauses, rhetorical questions, short fragments) so the driving LLM only sees the escalated remainder')
            [CompletionResult]::new('--classifier', '--classifier', [CompletionResultType]::ParameterName, 'Path to a trained local-classifier head (JSON from `train-claim-classifier`). When set, confident sentences are routed locally (bge + logistic, decided_by="local-clf") and only the uncertain band stays pending for the LLM. Runs AFTER --prefilter')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__embed-gold' {
            [CompletionResult]::new('--gold', '--gold', [CompletionResultType]::ParameterName, 'One or more directories of *.gold.toml. Each dir becomes a domain tag (0,1,…) for the trainer''s cross-domain report')
            [CompletionResult]::new('--out', '--out', [CompletionResultType]::ParameterName, 'Output feature file (e.g. `claim_features.bin`)')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__prompt' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__answer-batch' {
            [CompletionResult]::new('--responses', '--responses', [CompletionResultType]::ParameterName, 'JSON file: `[{"request_id":"s0","checkable":true,...}, ...]`')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__eval' {
            [CompletionResult]::new('--gold', '--gold', [CompletionResultType]::ParameterName, 'Directory of *.gold.toml files')
            [CompletionResult]::new('--batches', '--batches', [CompletionResultType]::ParameterName, 'Directory of *.batch.json files')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__import' {
            [CompletionResult]::new('--dataset', '--dataset', [CompletionResultType]::ParameterName, 'Dataset format: claimbuster | claimify')
            [CompletionResult]::new('--out', '--out', [CompletionResultType]::ParameterName, 'Output directory for <stem>.segments.json + <stem>.gold.toml')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__coherence' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__extract__citations' {
            [CompletionResult]::new('--bib', '--bib', [CompletionResultType]::ParameterName, 'Optional explicit bibliography source (.bib / .bbl); otherwise the apparatus is extracted from the document text itself')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__explain' {
            [CompletionResult]::new('--list', '--list', [CompletionResultType]::ParameterName, 'Print a one-line index of every code in the taxonomy')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__feedback' {
            [CompletionResult]::new('--kind', '--kind', [CompletionResultType]::ParameterName, 'Kind of feedback: bug, issue, feature, or suggestion')
            [CompletionResult]::new('--title', '--title', [CompletionResultType]::ParameterName, 'Short title summarising the feedback (required, non-empty)')
            [CompletionResult]::new('--body', '--body', [CompletionResultType]::ParameterName, 'Full description of the feedback (required, non-empty)')
            [CompletionResult]::new('--context-file', '--context-file', [CompletionResultType]::ParameterName, 'Path to a JSON object file whose keys are merged into the context payload sent with the report.  Caller keys win over defaults')
            [CompletionResult]::new('--dedup-key', '--dedup-key', [CompletionResultType]::ParameterName, 'Optional deduplication key.  The server will collapse repeated submissions with the same key into a single issue')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__fleet' {
            [CompletionResult]::new('--account-id', '--account-id', [CompletionResultType]::ParameterName, 'Account that owns the machine (required with a `machine_id`). Machine ids are only unique within an account; read it from the fleet summary''s account column')
            [CompletionResult]::new('--stale-secs', '--stale-secs', [CompletionResultType]::ParameterName, 'Mark machines not seen within this many seconds as stale (fleet view)')
            [CompletionResult]::new('--limit', '--limit', [CompletionResultType]::ParameterName, 'Max events to show in the per-machine timeline')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__schema' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__completions' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('bash', 'bash', [CompletionResultType]::ParameterValue, 'bash')
            [CompletionResult]::new('zsh', 'zsh', [CompletionResultType]::ParameterValue, 'zsh')
            [CompletionResult]::new('fish', 'fish', [CompletionResultType]::ParameterValue, 'fish')
            [CompletionResult]::new('powershell', 'powershell', [CompletionResultType]::ParameterValue, 'powershell')
            [CompletionResult]::new('elvish', 'elvish', [CompletionResultType]::ParameterValue, 'elvish')
            break
        }
        'tamrow__repl' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__pdf-ml' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('setup', 'setup', [CompletionResultType]::ParameterValue, 'Download + install the ML stack and model weights for a backend')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Report whether a backend is provisioned and ready')
            [CompletionResult]::new('ingest', 'ingest', [CompletionResultType]::ParameterValue, 'Ingest a PDF into a workspace via the ML backend')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__pdf-ml__setup' {
            [CompletionResult]::new('--backend', '--backend', [CompletionResultType]::ParameterName, 'backend')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__pdf-ml__status' {
            [CompletionResult]::new('--backend', '--backend', [CompletionResultType]::ParameterName, 'backend')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__pdf-ml__ingest' {
            [CompletionResult]::new('--workspace', '--workspace', [CompletionResultType]::ParameterName, 'workspace')
            [CompletionResult]::new('--backend', '--backend', [CompletionResultType]::ParameterName, 'backend')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__gpu' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('release', 'release', [CompletionResultType]::ParameterValue, 'Drop the GPU-resident reranker')
            [CompletionResult]::new('resume', 'resume', [CompletionResultType]::ParameterValue, 'Allow GPU loading again after a held release')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Report what is resident, where, and for how long it has been idle')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            break
        }
        'tamrow__gpu__release' {
            [CompletionResult]::new('--hold', '--hold', [CompletionResultType]::ParameterName, 'Keep the reranker off the GPU until `tamrow gpu resume`. Without this flag it reloads on the next rerank')
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__gpu__resume' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'tamrow__gpu__status' {
            [CompletionResult]::new('--socket', '--socket', [CompletionResultType]::ParameterName, 'Path to the daemon''s Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory')
            [CompletionResult]::new('--format', '--format', [CompletionResultType]::ParameterName, 'Output format. `human` (default on TTY), `json` (default when piped), or `ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is given')
            [CompletionResult]::new('-q', '-q', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('--quiet', '--quiet', [CompletionResultType]::ParameterName, 'Suppress all non-error log output. Wins over `--verbose`')
            [CompletionResult]::new('-v', '-v', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('--verbose', '--verbose', [CompletionResultType]::ParameterName, 'Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
    })

    $completions.Where{ $_.CompletionText -like "$wordToComplete*" } |
        Sort-Object -Property ListItemText
}
