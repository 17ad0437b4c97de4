function [idx, dist] = distortionNeighbours(A, B, varargin)
%DISTORTIONNEIGHBOURS  The k nearest images under the image distortion distance.
%   [idx, dist] = distortionNeighbours(imagesA, imagesB, radius, k)
%   [idx, dist] = distortionNeighbours(featA, featB, radius, k)
%   [idx, dist] = distortionNeighbours(featA, featB, countA, countB, rows, cols, radius, k)
%   [idx, dist] = distortionNeighbours(..., 'Threads', 8, 'Progress', true)
%
%   For each image a of set A, the k images of set B nearest to it under
%   brevane5's distance (brevane's on a 32-bit MATLAB): idx(:, a) are their
%   numbers (1-based) and dist(:, a) their distances, ascending, ties to
%   the smaller number, NaN after every number. These are exactly the first
%   k entries, bit for bit, of
%     [dist, idx] = sort(brevane5(featA, featB, countA, countB, rows, cols, radius), 2);
%   (transposed; a NaN is a NaN: its sign and payload, which the shape of
%   a call can change, are not part of the result), but without the
%   countA-by-countB matrix: lower bounds of the distance rule out most
%   pairs before their distance is computed,
%   and what they rule out is provably not among the k.
%
%   Inputs: the sets in one of the three forms of DISTORTIONDISTANCES
%   (images of any real numeric or logical class, rows-by-cols-by-count;
%   features as distortionFeatures returns them; or brevane5's inputs,
%   featA holding exactly countA images), radius as brevane5 takes it, and
%   k, an integer from 1 to countB. Images are the fastest form and take
%   the least memory: the search works from each image's two gradient
%   planes, made on the threads (by each call, or once per job where
%   that costs less, and on a cluster), and never holds the 18 features.
%   Memory: the inputs, two planes per image (16 bytes a pixel), idx and
%   dist, and some 16 MB per thread.
%
%   The queries run in pieces on the threaded engine MEXDIST_ENGINE, as
%   the pieces of DISTORTIONDISTANCES do, with the same options and
%   engines (see there): 'Threads' (or 'Workers'), 'Progress',
%   'PieceSize' (queries per piece; by default by the rule of
%   MEXDIST_PIECE_SIZE, longer than the pieces of distortionDistances
%   since every call checks all of featB once), 'Cluster' (a pserver
%   connection, a pool, or 'slurm' with its 'Slurm' settings), 'Timeout'
%   and 'Checkpoint' (a folder that keeps every finished piece; the same
%   call again computes only the pieces it lacks). In this process the
%   job runs in calls that write into the result itself, the threads
%   taking blocks of queries one by one, each call 2 seconds or ten blocks
%   a thread, whichever is longer, up to 10 seconds and the blocks begun;
%   progress shows between calls (between pieces on the other engines) and
%   Ctrl-C stops the job there.
%
%   On features the search is fastest where they are made by
%   distortionFeatures: their structure (each pixel's 18 features are the
%   gradients of its 3x3 neighbourhood) allows a bound nine times cheaper,
%   and the driver checks it on the data, image by image.
%
%   Example: the 3 nearest of 200 random images to each of the first 30,
%   as the matrix and a sort give them.
%     images = rand(12, 12, 200);
%     [idx, dist] = distortionNeighbours(images(:, :, 1:30), images, 1, 3);
%     feat = distortionFeatures(images);
%     [sorted, order] = sort(brevane5(feat(:, :, 1:30, :), feat, 30, 200, 12, 12, 1), 2);
%     isequal(idx, order(:, 1:3)') && isequal(dist, sorted(:, 1:3)')   % 1
%
%   See also BREVANE5, DISTORTIONFEATURES, DISTORTIONDISTANCES, MEXDIST_PIECE_SIZE.

  name = 'distortionNeighbours';
  usage = ['[idx, dist] = distortionNeighbours(imagesA, imagesB, radius, k, Name, Value, ...) ' ...
           'or (featA, featB, countA, countB, rows, cols, radius, k, Name, Value, ...)'];
  if nargin < 4
    error([name ':usage'], '%s: usage: %s', name, usage);
  end
  in = mexdist_distortion_args(name, [{A, B}, varargin], 1, usage);
  sizes = in.sizes;
  k = in.more{1};
  if ~(isnumeric(k) && isreal(k) && isscalar(k) && k == fix(k) && k >= 1 && k <= sizes(2))
    error([name ':k'], '%s: ''k'' must be an integer from 1 to countB = %d.', name, sizes(2));
  end
  k = double(k);
  in.args{end} = k;

  % The pieces are ranges of queries; each column of a piece holds a
  % query's k images, then their k distances.
  op = struct('images', 'imageneighbours', 'features', 'neighbours');
  job = struct('name', name, 'op', op.(in.form), 'rows', 2 * k, 'columns', sizes(1), ...
               'bytes', in.bytes);
  job.args = in.args;
  % The search shares the bounds' pass over set B among a thread's block
  % of up to 32 queries: pieces of two rounds of whole blocks, so that the
  % end of a piece, where threads wait for the slowest block, stays short
  % (on a cluster; on this process's threads the calls write into the
  % result in place, and no thread waits for another's block).
  job.columnsPerThread = 64;
  job.inPlace = true;
  job.unitColumns = 32;
  % The planes of the images: made by each call on this process's threads
  % (on its threads that costs less than allocating them here once, unless
  % a call's planes take more than 2 % of it), once per job on a server or
  % Slurm task.
  job.prepare = {};
  if strcmp(in.form, 'images')
    job.prepare = {@mexdist_image_planes};
    job.madeInCall = {[], []};
  end
  job.describe = {'countA', sizes(1), 'countB', sizes(2), 'image rows', sizes(3), 'image cols', sizes(4), ...
                  'radius', real(in.radius(1)), 'k', k};
  if strcmp(in.form, 'images')
    job.describe = [job.describe, {'images', class(in.args{1})}];
  end
  job.inputs = in.args(1:2);
  found = mexdist_run_pieces(job, in.options);
  if ischar(found)
    % A Slurm job submitted without waiting: its folder, for collectJob.
    idx = found;
    dist = [];
    return;
  end
  [idx, dist] = mexdist_neighbours_result(found);
end
