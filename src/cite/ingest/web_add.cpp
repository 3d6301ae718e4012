/*
 * Files a fetched web page as a library entry, in stages that build on one another. The address is
 * looked up first, then the entry is committed with its fetch event, and the key from that commit
 * names the transcript and the PDF. An error in a later stage ends the call without undoing the
 * earlier ones.
 */
#include "cite/ingest/web_add.hpp"

#include "cite/web/web_entry.hpp"

namespace tamrow::cite::ingest {

CiteResult<WebAddOutcome> add_entry_from_web_page(LibraryHandle& handle, std::string_view url,
                                                  const web::WebSource& page,
                                                  const AddContext& ctx) {
  WebAddOutcome out;
  auto existing = find_entry_by_identifier(handle, url, IdentifierKind::url);
  if (!existing) return tl::unexpected(std::move(existing.error()));
  if (*existing) {
    out.add = AddOutcome::existing(**existing);
    return out;
  }
  auto run = handle.identities();
  if (!run) return tl::unexpected(std::move(run.error()));

  out.read = web::page_was_read(page);
  AuditEvent fetched;
  fetched.by = MetadataSource::manual;
  fetched.fields_matched = {"url"};
  fetched.audit_hash = web::web_fetch_audit_hash("url", url, page);
  // The key comes out of the commit, so none can be named here; the PDF step below passes it.
  auto created = handle.writing({}, [&] {
    return commit_new_entry(**run, IdentifierKind::url, web::web_page_metadata(page, url), SourceOfTruth::manual,
                            out.read ? AuditStatus::verified_non_doi : AuditStatus::pending_doi, *ctx.clock,
                            {std::move(fetched)});
  });
  if (!created) return tl::unexpected(std::move(created.error()));
  out.add = std::move(*created);
  // The commit may answer something other than Added despite the lookup above; transcript and PDF
  // are then left alone, since they go only with a new entry.
  if (out.add.kind != AddOutcome::Kind::Added) return out;

  const std::filesystem::path& library = handle.root();
  if (auto t = web::write_web_transcript(library, out.add.key, page, *ctx.clock); !t)
    return tl::unexpected(std::move(t.error()));
  out.blocks = web::web_transcript_blocks(page);

  if (const auto& pdf = page.pdf_path) {
    if (!ctx.pdf.attach_local)
      return cite_fail(cite_error::NotImplementedYet{"attaching a local PDF without the library's PDF step"});
    if (auto a = handle.writing({out.add.key}, [&] { return ctx.pdf.attach_local(library, out.add.key, *pdf); }); !a)
      return tl::unexpected(std::move(a.error()));
  }
  return out;
}

}  // namespace tamrow::cite::ingest
