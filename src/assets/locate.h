// Where the model and the native libraries are looked for, and whether they
// are there. Nothing here downloads or writes; it reads the environment, the
// file system and the model directory's optional manifest.json afresh on
// every call.
//
// Order of preference for each location: the command-line option, then the
// environment variable (SPEAKER_MODEL_DIR, SPEAKER_RUNTIME_DIR; an empty
// value counts as unset), then the default. The runtime directory falls back
// to the executable's own directory only when the default lacks a library and
// the executable's directory has them all.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "assets/table.h"
#include "base/error.h"

namespace assets {

// The three resolved locations. A directory taken from an option or variable
// is kept as given; paths built from it are cleaned by the join.
struct Locations {
  std::string model_dir;
  std::string model_path;
  std::string runtime_dir;
  // Whether each directory is the default one (neither option nor variable
  // named it): a directory the program creates for the user, which the
  // installer therefore insists is private before writing into it.
  bool model_dir_default = false;
  bool runtime_dir_default = false;
};

// $HOME/.qor-cli/models/speaker-eres2net, or the error "$HOME is not
// defined" when the home directory is unknown.
base::Result<std::string> QorModelDir();

// Resolves the locations from the "model-dir" and "runtime-dir" option
// values ("" = not given). Fails only when the model directory must come
// from the home directory and that cannot be found. The model directory's
// manifest.json is read only when it is a regular file of at most 1 MiB;
// any other, like an unreadable or malformed one, leaves the default model
// file name in place.
base::Result<Locations> Resolve(const std::string& model_dir_opt,
                                const std::string& runtime_dir_opt);

// The model directory's optional manifest, written by the model installer.
struct Manifest {
  std::string Name;
  std::string Version;
  std::string InstallPath;
  std::map<std::string, std::string> Files;  // role → file name relative to the model directory
};

// Reads and decodes a manifest file. Members are matched without regard to
// letter case, unknown members are ignored, and a member of the wrong JSON
// type fails the whole decode.
base::Result<Manifest> readManifest(const std::string& path);

// Decodes a manifest's text by the same rules. A document that is just null
// decodes to an empty manifest; a later member replaces an earlier one (a
// null "files" empties the map).
base::Result<Manifest> decodeManifest(std::string_view text);

// Checks that the model file exists and is non-empty, then that the running
// platform has a runtime row and every library of it is present and
// non-empty in the runtime directory. The two absence errors wrap
// ErrAssetsMissing(); an unsupported platform gives the table's error.
base::Error Check(const Locations& loc);

}  // namespace assets
