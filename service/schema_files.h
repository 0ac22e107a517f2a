// Schema files: the schema documents of device builders beside the built-in
// one, in the folders /etc/kestro/schema.d (files owned by root),
// $XDG_CONFIG_HOME/kestro/schema.d or ~/.config/kestro/schema.d (files owned
// by the user) and each folder of KESTRO_SCHEMA_PATH (colon-separated; files
// owned by the user or by root). Files whose names end in ".xml" are read in
// the order of their names, folder by folder in that order; none may be
// writable by group or others, nor be a link.
#pragma once

#include <memory>

#include "service/schema.h"

// The schema in force: the built-in one with every schema file added. The
// folders are looked at on every call and the files read again only when
// one of them changed. A file that cannot be read or checked adds nothing
// and is named in the schema's broken text; so is a memory shortage.
std::shared_ptr<const Schema> CurrentSchema();
