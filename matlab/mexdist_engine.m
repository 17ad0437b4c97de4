%MEXDIST_ENGINE  The threaded engine of the big-job drivers.
%   n = mexdist_engine('cores')
%   [dist, seconds] = mexdist_engine('distortion', featA, featB, countA, countB, rows, cols, radius, firstB, lastB, threads)
%   [done, seconds] = mexdist_engine('distortion', ..., threads, budget, dist)
%   [found, seconds, counts] = mexdist_engine('neighbours', featA, featB, countA, countB, rows, cols, radius, k, firstA, lastA, threads)
%   [done, seconds, counts] = mexdist_engine('neighbours', ..., threads, budget, found)
%   [dist, seconds] = mexdist_engine('imagedistortion', imagesA, imagesB, countA, countB, rows, cols, radius, firstB, lastB, threads)
%   [done, seconds] = mexdist_engine('imagedistortion', ..., threads, budget, dist)
%   [found, seconds, counts] = mexdist_engine('imageneighbours', imagesA, imagesB, countA, countB, rows, cols, radius, k, firstA, lastA, threads, planesA, planesB)
%   [done, seconds, counts] = mexdist_engine('imageneighbours', ..., threads, planesA, planesB, budget, found)
%   planes = mexdist_engine('planes', images, count, rows, cols, first, last, threads)
%   [done, seconds] = mexdist_engine('planes', ..., threads, planes)
%   T = mexdist_engine('rhotables', D2, NN, rho [, threads])
%   count = mexdist_engine('rhotables', D2, NN, rho, threads, [])
%   mexdist_engine('rhotables', D2, NN, rho, threads, T)
%   [E2, seconds] = mexdist_engine('rhopath', D2, NN, subset, rho, first, last, threads, T)
%   [done, seconds] = mexdist_engine('rhopath', ..., threads, T, budget, E2)
%   [D2, NN, Q] = mexdist_engine('knn', X, k, first, last, threads, budget)
%   [D2, NN, Q] = mexdist_engine('knn', X, k, first, last, threads, budget, job)
%   [D2, NN] = mexdist_engine('symmetric', D2, NN, threads)
%   mexdist_engine('files', action, ...)
%
%   The module under DISTORTIONDISTANCES, DISTORTIONNEIGHBOURS,
%   RHOPATHDISTANCES and KNNGRAPH; call those.
%   Each operation computes one piece of a job on THREADS threads inside
%   this process, reading the inputs in place:
%     'cores'       the number of processors this process may run on (its
%                   affinity mask, so that taskset and cgroup limits count).
%     'distortion'  columns firstB to lastB of brevane5's dist (brevane's on
%                   a 32-bit host), bit for bit those of one whole call.
%     'neighbours'  for A images firstA to lastA, the k nearest B images
%                   under brevane5's distance (DISTORTIONNEIGHBOURS): in
%                   each column of found a query's k images, then their
%                   distances; counts is [pairs bounded, exact distances
%                   started, completed].
%     'imagedistortion', 'imageneighbours'  the same on distortionFeatures
%                   of images (any real numeric or logical class), bit for
%                   bit, without the features: each thread expands those of
%                   the images it compares, and the search reads the
%                   images' two gradient planes, planesA and planesB
%                   (optional: a piece without them, or given two empty
%                   matrices, makes its own).
%     'planes'      the two gradient planes of images first to last
%                   (distortionFeatures' features 9 and 10): a
%                   rows*cols-by-2n matrix, Gh of each image, then Gv.
%                   Given the job's PLANES (the whole set's, rows x cols x
%                   count x 2 doubles, which the caller made and holds
%                   alone), it writes them there in place, at the images'
%                   own places, and DONE is the number of images written.
%     'rhotables'   the tables of the neighbour lists under rho (empty for a
%                   full matrix), which rhopath pieces given T read instead
%                   of building them again. T carries checksums of D2, NN
%                   and rho and of itself: tables of another graph or rho,
%                   or altered ones, are an argument error; every call
%                   that reads T checks it on its threads. T is optional
%                   (an empty T is none). Given [] it gives the count of
%                   doubles T takes, and given T, a double matrix of that
%                   many values the caller made and holds alone, it writes
%                   the tables into it in place (no copy of a result).
%     'rhopath'     columns first to last of tamsellConn's E2, bit for bit
%                   those of one whole call (no counts).
%     'knn'         the k nearest other points of the points first to last
%                   in the search's order of the points X (d-by-n, double
%                   or single), as knnGraph gives them: column j of D2 and
%                   NN (int32) for point Q(j), and, for the whole range 1 to n,
%                   point u in column u. The call takes no more queries
%                   once it has run BUDGET seconds; the columns it did not reach
%                   have Q = 0. A JOB number above 0, the same in every
%                   call of one job on the same unchanged X, keeps the
%                   search's index between those calls until the job has
%                   done its last point (its later calls take X as the
%                   first one checked it); a call of another JOB (or none)
%                   lets it go. In many dimensions the job also keeps
%                   every point's list (12*k*n bytes) between its calls.
%     'symmetric'   the symmetric graph of neighbour lists (NN int32, no
%                   list holding a node twice or its own node): column u
%                   its own list, then the nodes that list u and are not in
%                   it, by increasing D2 and then number, padded to the
%                   longest list with D2 = Inf and NN = u; NN int32.
%   An empty range (last = first - 1) gives a matrix without columns.
%   Given BUDGET and the job's whole result (DIST, countA-by-countB, E2,
%   n-by-m, or FOUND, 2k-by-countA, a double matrix the caller made and
%   holds alone), 'distortion', 'imagedistortion', 'rhopath', 'neighbours'
%   and 'imageneighbours' (on its planes, or [] [] for its own) write the
%   columns into it in place and return DONE, the number of columns
%   written, first to first + done - 1: the threads take the columns (for distortion, runs of up to
%   128 B images; for the neighbours, blocks of up to 32 queries) one by one
%   and stop taking once the call has run BUDGET seconds, so a call is never
%   shorter than a column's work (a run's, a block's) and DONE is at least 1
%   for a range that is not empty.
%   seconds is [preparation, total]: the time the piece spent preparing
%   what all its columns read, and its whole time.
%   'files' holds the file operations of the drivers' checkpoint and Slurm
%   folders (MEXDIST_CHECKPOINT calls them): 'folder' (made 0700, or taken
%   only if it is the user's own and writable by no one else), 'write' (a
%   new file under an unguessable name, never through a link, synced and
%   renamed into place, or linked there exclusively), 'remove' and
%   'removeFolder' (exact names; a link goes itself) and 'list'.
%   Errors carry the identifiers mexdist_engine:usage (a call of the wrong
%   form), mexdist_engine:argument (an argument the operation cannot take),
%   mexdist_engine:outOfMemory (the threads' memory or the result could not
%   be had) and mexdist_engine:file (a file operation the system refused).
%   A call runs to its end: Ctrl-C is seen when it returns.
%
%   mexdist @VERSION@ (BSD 2-Clause License).
%
%   See also DISTORTIONDISTANCES, DISTORTIONNEIGHBOURS, RHOPATHDISTANCES, KNNGRAPH,
%   BREVANE5, TAMSELLCONN.
