// The operations of mexdist_engine, one file each (<op>_op.cpp). The
// gateway (mexdist_engine.cpp) names them in its dispatch table and hands
// each the inputs after the operation's name.
#ifndef MEXDIST_ENGINE_ENGINE_OPS_H
#define MEXDIST_ENGINE_ENGINE_OPS_H

#include "mex_api.h"

// n = mexdist_engine('cores'): the processors this process may run on.
void coresOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [dist, seconds] = mexdist_engine('distortion', featA, featB, countA,
// countB, rows, cols, radius, firstB, lastB, threads): columns firstB..lastB
// (1-based) of the distortion matrix of brevane5 (brevane on a 32-bit host);
// [done, seconds] = mexdist_engine(..., threads, budget, dist): the columns
// from firstB on written into the job's dist in place for budget seconds.
void distortionOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [dist, seconds] = mexdist_engine('imagedistortion', imagesA, imagesB,
// countA, countB, rows, cols, radius, firstB, lastB, threads): the same
// columns on distortionFeatures of the images, from the images themselves.
void imageDistortionOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// planes = mexdist_engine('planes', images, count, rows, cols, first, last,
// threads): the two gradient planes of images first..last (1-based).
void planesOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [idx, dist, counts] = mexdist_engine('imageneighbours', imagesA, imagesB,
// countA, countB, rows, cols, radius, k, firstA, lastA, threads [, planesA,
// planesB]): the same search on distortionFeatures of the images, from their
// planes (made by the piece where they are not given).
void imageNeighboursOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [idx, dist, counts] = mexdist_engine('neighbours', featA, featB, countA,
// countB, rows, cols, radius, k, firstA, lastA, threads): the k nearest B
// images of A images firstA..lastA (1-based) under brevane5's distance.
void neighboursOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [E2, seconds] = mexdist_engine('rhopath', D2, NN, subset, rho, first, last,
// threads [, T]): columns first..last (1-based) of tamsellConn's E2;
// [done, seconds] = mexdist_engine(..., threads, T, budget, E2): the columns
// from first on written into the job's E2 in place for budget seconds.
void rhopathOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// T = mexdist_engine('rhotables', D2, NN, rho): the tables of the graph's
// neighbour lists under rho, which rhopath pieces given T read instead of
// building them; empty in full-matrix mode.
void rhotablesOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [D2, NN, Q] = mexdist_engine('knn', X, k, first, last, threads, budget):
// the k nearest neighbours of the queries first..last (1-based) of the
// search's order of the points X, until the call has run `budget` seconds;
// column j belongs to point Q(j), and a call of the whole range puts point u
// in column u.
void knnOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [D2, NN] = mexdist_engine('symmetric', D2, NN, threads): the symmetric
// graph of neighbour lists: each list with the nodes that list its node,
// padded with absent edges to the longest; NN int32.
void symmetricOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// mexdist_engine('files', action, ...): the checkpoint and Slurm folders'
// file operations (files_op.cpp).
void filesOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// The pieces' second output, seconds, is [preparation, total]: the time the
// piece spent preparing what all its columns read, and its whole time.

#endif
