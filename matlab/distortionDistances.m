function dist = distortionDistances(featA, featB, countA, countB, rows, cols, radius, varargin)
%DISTORTIONDISTANCES  Image distortion distances of a big job, in pieces.
%   dist = distortionDistances(featA, featB, countA, countB, rows, cols, radius)
%   dist = distortionDistances(..., 'Threads', 8, 'Progress', true)
%
%   The inputs and the result of brevane5 (brevane on a 32-bit MATLAB),
%   computed in pieces over the images of set B by the threaded engine
%   MEXDIST_ENGINE: dist is bit for bit that of one whole call, whatever
%   the pieces and the threads. The engine reads featA and featB in place
%   and each piece goes straight into dist, allocated once. Progress shows
%   on long jobs, and Ctrl-C stops the job within about a piece's time.
%
%   Options (name-value pairs, names in any case)
%     'Threads'    threads in this process. Default and most: the cores
%                  this process may run on (its affinity mask, so taskset
%                  and cgroup limits count). 'Workers' is the same option.
%     'Progress'   true or false: the share of the work, the time elapsed
%                  and an estimate of the time left, at most once a second.
%                  Default: shown once the job has run 3 seconds and looks
%                  like taking 6.
%     'PieceSize'  B images per piece. Default: chosen from the speed of
%                  the first images, by the rule of MEXDIST_PIECE_SIZE
%                  (pieces of about 2 seconds).
%     'Cluster'    Octave: a connection opened with pconnect; MATLAB: a
%                  parallel pool (see below).
%     'Timeout'    seconds a cluster server may take over a piece before
%                  the job ends with an error. Default: a minute, or 30
%                  times a piece's expected time where that is longer.
%
%   Engines
%     threads  this process, on its cores (the default, in Octave and in
%              MATLAB alike).
%     cluster  Octave: the servers of 'Cluster', one piece at a time on
%              each, on all of its cores. Start octave-pserver on each
%              machine (never as root) with the modules and
%              mexdist_piece.m on its path; real clusters use TLS with keys
%              made by parallel_generate_srp_data, e.g.
%                conns = pconnect({'node1', 'node2'});
%                dist = distortionDistances(..., 'Cluster', conns);
%              featA travels with every piece. A server that gives no
%              answer within 'Timeout' ends the job with an error, and
%              the connections are closed. (One stopped while the client
%              sends it a piece's data holds the client in the parallel
%              package's send, which no timeout reaches.)
%     pool     MATLAB: parfor over the workers of the pool given as
%              'Cluster', a piece on one thread of each worker; progress
%              shows after each round of pieces. This path is short and
%              has not been tested, as no MATLAB was at hand.
%
%   Errors: the arguments are checked before any work; an error inside a
%   piece is raised unchanged and ends the job.
%
%   Example: 300 random images against 40, in pieces of 7 B images, the
%   same as one call.
%     feat = distortionFeatures(rand(16, 16, 300));
%     whole = brevane5(feat, feat, 300, 40, 16, 16, 2);
%     dist = distortionDistances(feat, feat, 300, 40, 16, 16, 2, 'PieceSize', 7, 'Threads', 2);
%     isequal(dist, whole)    % 1
%
%   See also BREVANE5, BREVANE, DISTORTIONFEATURES, RHOPATHDISTANCES, MEXDIST_PIECE_SIZE.

  name = 'distortionDistances';
  if nargin < 7
    error([name ':usage'], ['%s: usage: dist = distortionDistances(featA, featB, countA, countB, ' ...
                            'rows, cols, radius, Name, Value, ...)'], name);
  end
  if nargout > 1
    error([name ':usage'], '%s: there is one output, dist.', name);
  end
  % What brevane5 takes: double arrays, not sparse (a complex one counts by
  % its real part), the scalars not empty and counted by their first value.
  inputs = {featA, featB, countA, countB, rows, cols, radius};
  names = {'featA', 'featB', 'countA', 'countB', 'rows', 'cols', 'radius'};
  for i = 1:7
    if ~isa(inputs{i}, 'double') || issparse(inputs{i})
      error([name ':' names{i}], '%s: ''%s'' must be a double array that is not sparse.', name, names{i});
    end
  end
  for i = 3:7
    if isempty(inputs{i})
      error([name ':' names{i}], '%s: ''%s'' must not be empty.', name, names{i});
    end
  end
  sizes = zeros(1, 4);
  for i = 3:6
    sizes(i - 2) = fix(real(inputs{i}(1)));
    if ~(sizes(i - 2) >= 0 && sizes(i - 2) <= 2^31 - 1)
      error([name ':' names{i}], '%s: ''%s'' must lie from 0 to 2^31 - 1.', name, names{i});
    end
  end
  pixels = sizes(3) * sizes(4);
  if numel(featA) < 18 * pixels * sizes(1)
    error([name ':featA'], '%s: ''featA'' must hold 18 x rows x cols x countA = %d values.', ...
          name, 18 * pixels * sizes(1));
  end
  if numel(featB) < 18 * pixels * sizes(2)
    error([name ':featB'], '%s: ''featB'' must hold 18 x rows x cols x countB = %d values.', ...
          name, 18 * pixels * sizes(2));
  end

  % The pieces are ranges of B images, read by the engine in place.
  job = struct('name', name, 'op', 'distortion', 'rows', sizes(1), 'columns', sizes(2), ...
               'bytes', 8 * (numel(featA) + numel(featB)));
  job.args = {featA, featB, countA, countB, rows, cols, radius};
  job.prepare = {};
  dist = mexdist_run_pieces(job, varargin);
end
