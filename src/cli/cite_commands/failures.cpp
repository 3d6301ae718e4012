#include "cli/cite_commands/failures.hpp"

#include "cite/store/index.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace tamrow::cli::cite_cmd {

using errors::CodedKind;

namespace {

// curl's own codes for the failures that the HTTP kinds lump together.
constexpr int kCurlCouldNotResolveProxy = 5;
constexpr int kCurlCouldNotResolveHost = 6;

CodedKind coded_kind_of_status(long status) {
  if (status == 429) return CodedKind::NetworkRateLimited;
  if (status == 451) return CodedKind::NetworkGeoblocked;
  return CodedKind::NetworkHttpStatus;
}

}  // namespace

CodedKind coded_kind_of(const http::HttpError& e) {
  switch (e.kind) {
    case http::HttpErrorKind::Connect:
      if (e.curl_code == kCurlCouldNotResolveHost || e.curl_code == kCurlCouldNotResolveProxy)
        return CodedKind::NetworkDns;
      return CodedKind::NetworkRefused;
    case http::HttpErrorKind::Timeout:
      return CodedKind::NetworkTimedOut;
    case http::HttpErrorKind::Tls:
      return CodedKind::NetworkTls;
    case http::HttpErrorKind::InvalidUrl:
    case http::HttpErrorKind::UnsupportedScheme:
    case http::HttpErrorKind::InvalidHeader:
      return CodedKind::InvalidArgument;
    default:
      // A reply that broke off or could not be read: still the network's.
      return CodedKind::NetworkHttpStatus;
  }
}

CodedKind coded_kind_of(const cite::CiteError& e) {
  using K = cite::CiteErrorKind;
  switch (e.kind()) {
    case K::Http:
      return coded_kind_of(e.as<cite::cite_error::Http>()->source);
    case K::UpstreamUnavailable: {
      const auto& u = *e.as<cite::cite_error::UpstreamUnavailable>();
      if (u.transport) return coded_kind_of(*u.transport);
      if (u.status) return coded_kind_of_status(*u.status);
      return CodedKind::NetworkHttpStatus;
    }
    case K::ZoteroRateLimited:
    case K::ArxivRateLimited:
      return CodedKind::NetworkRateLimited;
    case K::EntryNotFound:
      return CodedKind::KeyNotInLibrary;
    case K::LibraryLocked:
      return CodedKind::StoreLocked;
    case K::NotImplementedYet:
      return CodedKind::NotImplemented;
    case K::InvalidArxivId:
      return CodedKind::ArxivIdMalformed;
    case K::Io:
      if (e.as<cite::cite_error::Io>()->code == ENOENT) return CodedKind::FileNotFound;
      return CodedKind::None;
    default:
      return CodedKind::None;
  }
}

errors::CommandError cite_failure(std::string step, const cite::CiteError& e) {
  return errors::CommandError::of_kind(coded_kind_of(e), Error(e.message()).context(std::move(step)));
}

errors::CommandError cite_failure(std::string step, const Error& e) {
  Error copy = e;
  copy.context(std::move(step));
  return errors::CommandError::of_kind(e.sys_errno() == ENOENT ? CodedKind::FileNotFound : CodedKind::None,
                                       std::move(copy));
}

errors::CommandError coded(CodedKind kind, std::string text) {
  return errors::CommandError::of_kind(kind, Error(std::move(text)));
}

errors::CmdStatus reindex_after_change(const std::filesystem::path& library) {
  if (auto r = cite::reindex_library(library); !r) return tl::unexpected(cite_failure("reindex", r.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
