// mexdist_engine('files', action, ...): the file operations of the drivers'
// checkpoint and Slurm folders (safe_files.h), for Octave and MATLAB code
// that has no exclusive creation, no refusal of links and no removal by
// exact name of its own:
//   mexdist_engine('files', 'folder', folder)
//   created = mexdist_engine('files', 'write', file, bytes, tag, exclusive)
//   removed = mexdist_engine('files', 'remove', folder, name)
//   removed = mexdist_engine('files', 'removeFolder', folder)   (empty, or a link)
//   names = mexdist_engine('files', 'list', folder)
// bytes is a uint8 array; tag a plain word for the temporary file's name;
// names the character codes of the folder's names, each ended by a 0.
// A failure of the file system is the error mexdist_engine:file.
#include "engine_args.h"
#include "engine_ops.h"
#include "safe_files.h"

#include <cstring>

namespace {

const char* const kUsage =
    "USAGE: mexdist_engine('files', action, ...), action one of 'folder', 'write', 'remove', "
    "'removeFolder', 'list' (help mexdist_engine)\n";

constexpr std::size_t kPathBytes = 4096;

struct Text {
    char text[kPathBytes];
};

// The text of input i, or the argument error naming what it is.
Text textInput(const mxArray* input, const char* what) {
    Text t;
    if (!readText(input, t.text, sizeof t.text) || t.text[0] == '\0')
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID, "files: '%s' must be a non-empty text.",
                          what);
    return t;
}

[[noreturn]] void reportFileError(const FileError& error) {
    mexErrMsgIdAndTxt(MEXDIST_ENGINE_FILE_ID, "%s", error.text);
}

void putFlag(int nlhs, mxArray* plhs[], bool value) {
    if (nlhs < 1 && value)
        return;
    plhs[0] = createMatrix(1, 1);
    *mxGetPr(plhs[0]) = value ? 1 : 0;
}

void folderAction(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 1)
        reportUsage(kUsage);
    const Text folder = textInput(prhs[0], "folder");
    FileError error;
    if (!makeOwnFolder(folder.text, error))
        reportFileError(error);
}

void writeAction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 4)
        reportUsage(kUsage);
    const Text file = textInput(prhs[0], "file");
    const mxArray* bytes = prhs[1];
    if (mxGetClassID(bytes) != mxUINT8_CLASS || mxIsSparse(bytes))
        reportArgument("files: 'bytes' must be a uint8 array.");
    const Text tag = textInput(prhs[2], "tag");
    const double exclusive = firstValue(prhs[3], "exclusive");
    const std::size_t count = holdsData(bytes) ? mxGetM(bytes) * mxGetN(bytes) : 0;
    const FileWrite write{file.text, tag.text, count > 0 ? mxGetData(bytes) : "", count,
                          exclusive != 0};
    bool created = false;
    FileError error;
    if (!writeFileSafely(write, &created, error))
        reportFileError(error);
    putFlag(nlhs, plhs, created);
}

void removeAction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 2)
        reportUsage(kUsage);
    const Text folder = textInput(prhs[0], "folder");
    const Text name = textInput(prhs[1], "name");
    bool removed = false;
    FileError error;
    if (!removeEntry(folder.text, name.text, &removed, error))
        reportFileError(error);
    putFlag(nlhs, plhs, removed);
}

void removeFolderAction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 1)
        reportUsage(kUsage);
    const Text folder = textInput(prhs[0], "folder");
    bool removed = false;
    FileError error;
    if (!removeEmptyFolder(folder.text, &removed, error))
        reportFileError(error);
    putFlag(nlhs, plhs, removed);
}

// The names are listed twice: once for their length, then into the
// output itself, as bytes at its start that are then spread into one
// double each from the last one down (double i covers bytes 8i to 8i + 7,
// none of which holds a byte still to be read). Names that came in between
// beyond the slack are left out, as a later listing would have seen them;
// a name that does not fit leaves zeros, empty names the caller skips.
void listAction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 1 || nlhs > 1)
        reportUsage(kUsage);
    const Text folder = textInput(prhs[0], "folder");
    constexpr std::size_t kSlack = 1 << 16;
    FileError error;
    std::size_t length = 0;
    if (!listFolder(folder.text, nullptr, 0, &length, error))
        reportFileError(error);
    const std::size_t capacity = length + kSlack;
    plhs[0] = createMatrix(1, capacity);
    double* codes = mxGetPr(plhs[0]);
    char* bytes = reinterpret_cast<char*>(codes);
    if (!listFolder(folder.text, bytes, capacity, &length, error))
        reportFileError(error);
    for (std::size_t i = capacity; i-- > 0;)
        codes[i] = static_cast<unsigned char>(bytes[i]);
}

} // namespace

void filesOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    char action[16];
    if (nrhs < 1 || !readText(prhs[0], action, sizeof action))
        reportUsage(kUsage);
    if (std::strcmp(action, "folder") == 0 && nlhs == 0)
        folderAction(nrhs - 1, prhs + 1);
    else if (std::strcmp(action, "write") == 0 && nlhs <= 1)
        writeAction(nlhs, plhs, nrhs - 1, prhs + 1);
    else if (std::strcmp(action, "remove") == 0 && nlhs <= 1)
        removeAction(nlhs, plhs, nrhs - 1, prhs + 1);
    else if (std::strcmp(action, "removeFolder") == 0 && nlhs <= 1)
        removeFolderAction(nlhs, plhs, nrhs - 1, prhs + 1);
    else if (std::strcmp(action, "list") == 0)
        listAction(nlhs, plhs, nrhs - 1, prhs + 1);
    else
        reportUsage(kUsage);
}
