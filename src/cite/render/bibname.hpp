#pragma once
// The BibTeX value forms are read where records are read, in
// cite/ingest/bibname.hpp; this name stays only for the one command-line
// source that still includes it by its old path, and goes when that include
// is moved.

#include "cite/ingest/bibname.hpp"
