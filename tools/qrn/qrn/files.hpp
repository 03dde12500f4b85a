// The host tools' files: which of a run's paths name the same file, and the
// one helper through which every tool (zvcard, scalefinder, layerspill) makes,
// writes and commits the files and folders of its results.
//
// The invariant, for a run in a folder other users share: a run creates,
// writes, renames, replaces or deletes only files it made in this run (each
// made with O_EXCL and O_NOFOLLOW and written through the descriptor it was
// made with, folders reached through a descriptor of their parent), and at
// its commit the outputs its own command line names (and the note of a cut
// commit whose every output it replaced); a name it did not make is never
// followed to another place unless the running user (or root) owns the link;
// no wait is silent or deaf to a signal that ends the run.
#pragma once

#include "qrn/files/places.hpp"
#include "qrn/files/clash.hpp"
#include "qrn/files/temporaries.hpp"
#include "qrn/files/stream.hpp"
#include "qrn/files/outputs.hpp"
#include "qrn/files/copy.hpp"
#include "qrn/files/inputs.hpp"
#include "qrn/files/interrupts.hpp"
#include "qrn/files/guarded_run.hpp"
#include "qrn/files/test_hook.hpp"
#include "qrn/files/commit_note.hpp"
#include "qrn/files/commit.hpp"
#include "qrn/files/folder_whole.hpp"
#include "qrn/files/messages.hpp"
