/* Host operations used by the mexdist modules.
 *
 * Against MATLAB (and the embedded test host) these are our own declarations
 * of the host's matrix library (libmx) and extension library (libmex).  With
 * MEXDIST_OCTAVE defined, Octave's own <mex.h> is used and the generation
 * specific create operations are mapped onto its plain one. */
#ifndef MEXDIST_HOST_MEX_API_H
#define MEXDIST_HOST_MEX_API_H

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define MEXDIST_EXTERN_C extern "C"
#else
#define MEXDIST_EXTERN_C extern
#endif

#if defined(MEXDIST_OCTAVE)

#include <mex.h>

/* Octave's error report throws instead of returning; say so, so that the
 * modules' own noreturn helpers are accepted. */
MEXDIST_EXTERN_C void mexErrMsgTxt(const char* message) __attribute__((noreturn));
MEXDIST_EXTERN_C void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...)
    __attribute__((noreturn));

/* Octave hands out a data pointer even for a matrix without elements; the
 * modules rely on the null pointer that the other hosts give there (an empty
 * NN selects full-matrix mode, an empty D2 or subset is refused). */
static inline double* mexdist_mxGetPr(const mxArray* array) {
    return mxIsEmpty(array) ? NULL : mxGetPr(array);
}
static inline void* mexdist_mxGetData(const mxArray* array) {
    return mxIsEmpty(array) ? NULL : mxGetData(array);
}
#define mxGetPr mexdist_mxGetPr
#define mxGetData mexdist_mxGetData
#define mxGetString_730 mxGetString

static inline mxArray* mxCreateDoubleMatrix_730(size_t m, size_t n, mxComplexity c) {
    return mxCreateDoubleMatrix(m, n, c);
}
static inline mxArray* mxCreateDoubleMatrix_700(int m, int n, mxComplexity c) {
    return mxCreateDoubleMatrix((mwSize)m, (mwSize)n, c);
}
static inline mxArray* mxCreateNumericMatrix_730(size_t m, size_t n, mxClassID id, mxComplexity c) {
    return mxCreateNumericMatrix(m, n, id, c);
}

#else

#if defined(_WIN32) && defined(MEXDIST_BUILDING_HOST)
#define MEXDIST_HOST_API MEXDIST_EXTERN_C __declspec(dllexport)
#elif defined(_WIN32)
#define MEXDIST_HOST_API MEXDIST_EXTERN_C __declspec(dllimport)
#else
#define MEXDIST_HOST_API MEXDIST_EXTERN_C
#endif

#if defined(__cplusplus)
#define MEXDIST_NORETURN [[noreturn]]
#else
#define MEXDIST_NORETURN _Noreturn
#endif

typedef struct mxArray_tag mxArray;

/* Class identifiers as the host numbers them; 12 is the 32-bit signed integer class. */
typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* libmx: reading matrices. */
MEXDIST_HOST_API double* mxGetPr(const mxArray* array);
MEXDIST_HOST_API void* mxGetData(const mxArray* array);
MEXDIST_HOST_API size_t mxGetM(const mxArray* array);
MEXDIST_HOST_API size_t mxGetN(const mxArray* array);
MEXDIST_HOST_API mxClassID mxGetClassID(const mxArray* array);
MEXDIST_HOST_API bool mxIsSparse(const mxArray* array);
MEXDIST_HOST_API double mxGetInf(void);
MEXDIST_HOST_API double mxGetNaN(void);

/* libmx: the text of a character matrix into a buffer of length bytes, ended
 * by a null character; 0 on success, 1 for a matrix that is not text or does
 * not fit. _730 is the 64-bit host's generation, the plain name the 32-bit
 * host's. */
MEXDIST_HOST_API int mxGetString_730(const mxArray* array, char* text, size_t length);
MEXDIST_HOST_API int mxGetString(const mxArray* array, char* text, int length);

/* libmx: creating matrices; every element of a new matrix is 0.
 * _730 takes 64-bit counts, _700 the 64-bit host's 32-bit generation;
 * the plain name is the 32-bit host's operation. */
MEXDIST_HOST_API mxArray* mxCreateDoubleMatrix_730(size_t m, size_t n, mxComplexity complexity);
MEXDIST_HOST_API mxArray* mxCreateDoubleMatrix_700(int m, int n, mxComplexity complexity);
MEXDIST_HOST_API mxArray* mxCreateDoubleMatrix(int m, int n, mxComplexity complexity);
/* A new numeric matrix of the class classId (the engine's int32 lists). */
MEXDIST_HOST_API mxArray* mxCreateNumericMatrix_730(size_t m, size_t n, mxClassID classId,
                                                    mxComplexity complexity);
MEXDIST_HOST_API mxArray* mxCreateNumericMatrix(int m, int n, mxClassID classId,
                                                mxComplexity complexity);

/* libmex: the command window and the error report, which does not return. */
MEXDIST_HOST_API int mexPrintf(const char* format, ...);
MEXDIST_HOST_API MEXDIST_NORETURN void mexErrMsgTxt(const char* message);
/* The error report with an identifier ("component:mnemonic"); the message
 * is a printf format. */
MEXDIST_HOST_API MEXDIST_NORETURN void mexErrMsgIdAndTxt(const char* identifier, const char* format,
                                                         ...);

#endif /* MEXDIST_OCTAVE */

/* The module's entry point.  The 32-bit Windows host looks it up as
 * _mexFunction; that export is made by the module's .def file
 * (host/mexFunction32.def), so the symbol itself is not marked. */
#if defined(_WIN32) && !defined(_WIN64) && !defined(MEXDIST_OCTAVE)
#define MEXDIST_ENTRY_API MEXDIST_EXTERN_C
#elif defined(_WIN32) && !defined(MEXDIST_OCTAVE)
#define MEXDIST_ENTRY_API MEXDIST_EXTERN_C __declspec(dllexport)
#elif defined(__cplusplus)
#define MEXDIST_ENTRY_API extern "C" __attribute__((visibility("default")))
#else
#define MEXDIST_ENTRY_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
/* What every gateway's checks share, written once. A failed check prints
 * its message and raises the module's usage error; the report does not
 * return, so it is called only from a frame that owns nothing. */
[[noreturn]] inline void failWith(const char* usage, const char* message) {
    mexPrintf("%s", message);
    mexErrMsgTxt(usage);
}
/* Whether the host hands out the data of an array: only numeric, logical
 * and character arrays have data to read. Cells, structs, function handles
 * and objects have none, and asking for it may end the host (Octave aborts
 * on a handle or an object), so their data are never asked for. */
inline bool hasReadableData(const mxArray* array) {
    switch (mxGetClassID(array)) {
    case mxLOGICAL_CLASS:
    case mxCHAR_CLASS:
    case mxDOUBLE_CLASS:
    case mxSINGLE_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
        return true;
    default:
        return false;
    }
}
/* Whether an input holds data, without asking a class that has none: a
 * data pointer for the readable classes, elements for the others (which no
 * check of a readable class then accepts). */
inline bool holdsData(const mxArray* array) {
    if (hasReadableData(array))
        return mxGetData(array) != NULL;
    return mxGetM(array) != 0 && mxGetN(array) != 0;
}
/* What the gateways ask of an input: a double matrix that is not sparse (a
 * complex one counts by its real part), and the values its real part holds
 * (none without real data). */
inline bool isDoubleMatrix(const mxArray* array) {
    return mxGetClassID(array) == mxDOUBLE_CLASS && !mxIsSparse(array);
}
inline unsigned long long heldValues(const mxArray* array) {
    if (!isDoubleMatrix(array) || mxGetPr(array) == NULL)
        return 0;
    return static_cast<unsigned long long>(mxGetM(array)) *
           static_cast<unsigned long long>(mxGetN(array));
}
#endif

#endif /* MEXDIST_HOST_MEX_API_H */
