function dist = distortionDistances(featA, featB, countA, countB, rows, cols, radius, varargin)
%DISTORTIONDISTANCES  Image distortion distances of a big job, in pieces.
%   dist = distortionDistances(featA, featB, countA, countB, rows, cols, radius)
%   dist = distortionDistances(..., 'Workers', 8, 'Progress', true)
%
%   The inputs and the result of brevane5 (brevane on a 32-bit MATLAB),
%   computed in pieces over the images of set B: each piece is one call of
%   the module for a range of B images, so dist is bit for bit that of one
%   whole call, whatever the pieces and the workers. The pieces run in this
%   session, on local worker processes or on a cluster; progress shows on
%   long jobs, and Ctrl-C stops the job between pieces.
%
%   Options (name-value pairs, names in any case)
%     'Workers'    the number of local worker processes; 1 runs every piece
%                  in this session. Default: in Octave with the parallel
%                  package (Debian: octave-parallel), the number of cores;
%                  in MATLAB, the workers of the current parallel pool; 1
%                  otherwise, and for jobs of less than a few seconds.
%     'Progress'   true or false: pieces done, the share of the work, the
%                  time elapsed and an estimate of the time left, at most
%                  once a second. Default: shown once the job has run 3
%                  seconds and looks like taking 6.
%     'PieceSize'  B images per piece. Default: chosen from the speed of
%                  the first images, which run in this session: pieces of
%                  4 seconds in this session; on workers 0.25 to 2
%                  seconds, at least four per worker; longer where a call
%                  costs much more than a column, and as many as a
%                  multiple of the workers.
%     'Cluster'    Octave: a connection opened with pconnect; the pieces
%                  run on its servers with netcellfun, one per server
%                  process at a time; or 'slurm' (see below).
%     'Checkpoint' a folder that keeps every finished piece as it arrives,
%                  with a description of the job and a checksum of the
%                  inputs. Called again with the same inputs and folder,
%                  the driver computes only the missing pieces, to the
%                  same bits; a folder of another job is refused, a
%                  damaged piece file computed again, a read-only or full
%                  disk an error before any work. Owner-only files.
%     'Slurm'      with 'Cluster', 'slurm': a struct of settings, names in
%                  any case: Partition, Time, Memory (for sbatch),
%                  CpusPerTask (1), Tasks (8), Extra (a cell of further
%                  sbatch options), Command (what starts the tasks'
%                  Octave or MATLAB; default this session's program),
%                  Wait (true; false returns the job folder at once, for
%                  collectJob), StallSeconds (600: a running task silent
%                  that long is given up), Retries (2), Poll (2 seconds).
%
%   Engines
%     serial   'Workers' 1: a plain loop of calls in this session.
%     local    Octave: parcellfun of the parallel package over background
%              processes. They read featA once from a temporary file
%              (deleted at the end) and get the B images of each piece
%              through a pipe; they are stopped when the driver
%              returns, errors and Ctrl-C included
%              (parcellfun_set_nproc(0)).
%              A Ctrl-C that arrives while the package sends data
%              to a worker can go unseen (the package's own limit):
%              press it again.
%     cluster  Octave: netcellfun over the servers of 'Cluster'. Start
%              octave-pserver on each machine (never as root) with the
%              modules and mexdist_piece.m on its path; real clusters use
%              TLS with keys made by parallel_generate_srp_data, e.g.
%                conns = pconnect({'node1', 'node2'});
%                dist = distortionDistances(..., 'Cluster', conns);
%              featA reaches each server once per job, into a file in
%              its temporary folder that is removed at the end.
%     slurm    'Cluster', 'slurm' with a 'Checkpoint' folder on a file
%              system the nodes share: the inputs go there once, with a
%              job script, and one array job (sbatch --array) computes
%              the pieces, each task writing its pieces as checkpoints.
%              The driver waits with progress; tasks that fail, are
%              lost with their node or stay silent are reported (state
%              and end of log) and only their missing pieces submitted
%              again; Ctrl-C cancels the array job (scancel) and keeps
%              the finished pieces, from which a call again goes on.
%     parfor   MATLAB with 'Workers' above 1: parfor over the current pool
%              (a cluster pool of MATLAB Parallel Server included); progress
%              shows once all pieces are back. This path is short and has
%              not been tested, as no MATLAB was at hand.
%
%   Errors: the arguments are checked before any work; an error inside a
%   piece is raised unchanged (the first one to arrive) and ends the job.
%
%   Example: 300 random images against 40, in pieces of 7 B images, the
%   same as one call.
%     feat = distortionFeatures(rand(16, 16, 300));
%     whole = brevane5(feat, feat, 300, 40, 16, 16, 2);
%     dist = distortionDistances(feat, feat, 300, 40, 16, 16, 2, 'PieceSize', 7, 'Workers', 1);
%     isequal(dist, whole)    % 1
%
%   See also BREVANE5, BREVANE, DISTORTIONFEATURES, RHOPATHDISTANCES, COLLECTJOB.

  name = 'distortionDistances';
  if nargin < 7
    error([name ':usage'], ['%s: usage: dist = distortionDistances(featA, featB, countA, countB, ' ...
                            'rows, cols, radius, Name, Value, ...)'], name);
  end
  if nargout > 1
    error([name ':usage'], '%s: there is one output, dist.', name);
  end
  inputs = {featA, featB, countA, countB, rows, cols, radius};
  names = {'featA', 'featB', 'countA', 'countB', 'rows', 'cols', 'radius'};
  for i = 1:7
    if ~isa(inputs{i}, 'double') || ~isreal(inputs{i}) || issparse(inputs{i})
      error([name ':' names{i}], '%s: ''%s'' must be a real double array.', name, names{i});
    end
  end
  for i = 3:7
    if isempty(inputs{i})
      error([name ':' names{i}], '%s: ''%s'' must not be empty.', name, names{i});
    end
  end
  sizes = zeros(1, 4);
  for i = 3:6
    sizes(i - 2) = fix(inputs{i}(1));
    if ~(sizes(i - 2) >= 0 && sizes(i - 2) <= 2^31 - 1)
      error([name ':' names{i}], '%s: ''%s'' must lie from 0 to 2^31 - 1.', name, names{i});
    end
  end
  countA = sizes(1);
  countB = sizes(2);
  rows = sizes(3);
  cols = sizes(4);
  pixels = rows * cols;
  if numel(featA) < 18 * pixels * countA
    error([name ':featA'], '%s: ''featA'' must hold 18 x rows x cols x countA = %d values.', ...
          name, 18 * pixels * countA);
  end
  if numel(featB) < 18 * pixels * countB
    error([name ':featB'], '%s: ''featB'' must hold 18 x rows x cols x countB = %d values.', ...
          name, 18 * pixels * countB);
  end
  module = @brevane5;
  if exist('OCTAVE_VERSION', 'builtin') == 0 && strcmp(mexext, 'mexw32')
    module = @brevane;
  end

  % Image t's features lie in column t of the 18 planes; a range of
  % columns is the feature stack of those images.
  planes = reshape(featB(1:18 * pixels * countB), pixels, countB, 18);
  job = struct('name', name, 'rows', countA, 'columns', countB, 'outputs', 1);
  job.shared = {featA};
  job.work = @(shared, piece, count) module(shared{1}, piece, countA, count, rows, cols, radius);
  job.pieceArgs = @(first, last) {planes(:, first:last, :), last - first + 1};
  job.describe = {'countA', countA, 'countB', countB, 'image rows', rows, 'image cols', cols, ...
                  'radius', radius(1), 'module', func2str(module)};
  job.inputs = {featA, planes};
  dist = mexdist_run_pieces(job, varargin);
end
