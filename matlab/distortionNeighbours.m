function [idx, dist] = distortionNeighbours(featA, featB, countA, countB, rows, cols, radius, k, varargin)
%DISTORTIONNEIGHBOURS  The k nearest images under the image distortion distance.
%   [idx, dist] = distortionNeighbours(featA, featB, countA, countB, rows, cols, radius, k)
%   [idx, dist] = distortionNeighbours(..., 'Threads', 8, 'Progress', true)
%
%   For each image a of set A, the k images of set B nearest to it under
%   brevane5's distance (brevane's on a 32-bit MATLAB): idx(:, a) are their
%   numbers (1-based) and dist(:, a) their distances, ascending, ties to
%   the smaller number, NaN after every number. These are exactly the first
%   k entries, bit for bit, of
%     [dist, idx] = sort(brevane5(featA, featB, countA, countB, rows, cols, radius), 2);
%   (transposed; a NaN is a NaN: its sign and payload, which the shape of a
%   call can change, are not part of the result), but without the countA-by-countB matrix: lower bounds of
%   the distance rule out most pairs before their distance is computed,
%   and what they rule out is provably not among the k. Memory: the
%   inputs, idx and dist, and a few megabytes per thread.
%
%   Inputs: those of brevane5 (see there; distortionFeatures makes featA
%   and featB from images), and k, an integer from 1 to countB.
%
%   The queries run in pieces on the threaded engine MEXDIST_ENGINE, as
%   the pieces of DISTORTIONDISTANCES do, with the same options and
%   engines (see there): 'Threads' (or 'Workers'), 'Progress',
%   'PieceSize' (queries per piece; by default by the rule of
%   MEXDIST_PIECE_SIZE, longer than the pieces of distortionDistances
%   since every call checks all of featB once), 'Cluster' (a pserver
%   connection, a pool, or 'slurm' with its 'Slurm' settings), 'Timeout'
%   and 'Checkpoint' (a folder that keeps every finished piece; the same
%   call again computes only the pieces it lacks).
%   Progress shows between pieces and Ctrl-C stops the job there.
%
%   The search is fastest on features made by distortionFeatures: their
%   structure (each pixel's 18 features are the gradients of its 3x3
%   neighbourhood) allows a bound nine times cheaper, and the driver
%   checks it on the data, image by image.
%
%   Example: the nearest of 200 random images to each of 30, as the
%   matrix and a sort give them.
%     feat = distortionFeatures(rand(12, 12, 200));
%     [idx, dist] = distortionNeighbours(feat, feat, 30, 200, 12, 12, 1, 3);
%     [sorted, order] = sort(brevane5(feat, feat, 30, 200, 12, 12, 1), 2);
%     isequal(idx, order(:, 1:3)') && isequal(dist, sorted(:, 1:3)')   % 1
%
%   See also BREVANE5, DISTORTIONFEATURES, DISTORTIONDISTANCES, MEXDIST_PIECE_SIZE.

  name = 'distortionNeighbours';
  if nargin < 8
    error([name ':usage'], ['%s: usage: [idx, dist] = distortionNeighbours(featA, featB, ' ...
                            'countA, countB, rows, cols, radius, k, Name, Value, ...)'], name);
  end
  sizes = mexdist_distortion_args(name, {featA, featB, countA, countB, rows, cols, radius});
  if ~(isnumeric(k) && isreal(k) && isscalar(k) && k == fix(k) && k >= 1 && k <= sizes(2))
    error([name ':k'], '%s: ''k'' must be an integer from 1 to countB = %d.', name, sizes(2));
  end
  k = double(k);

  % The pieces are ranges of queries; each column of a piece holds a
  % query's k images, then their k distances.
  job = struct('name', name, 'op', 'neighbours', 'rows', 2 * k, 'columns', sizes(1), ...
               'bytes', 8 * (numel(featA) + numel(featB)));
  job.args = {featA, featB, countA, countB, rows, cols, radius, k};
  job.prepare = {};
  job.describe = {'countA', sizes(1), 'countB', sizes(2), 'image rows', sizes(3), 'image cols', sizes(4), ...
                  'radius', real(radius(1)), 'k', k};
  job.inputs = {featA, featB};
  found = mexdist_run_pieces(job, varargin);
  if ischar(found)
    % A Slurm job submitted without waiting: its folder, for collectJob.
    idx = found;
    dist = [];
    return;
  end
  [idx, dist] = mexdist_neighbours_result(found);
end
