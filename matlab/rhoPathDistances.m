function [E2, counts] = rhoPathDistances(D2, NN, subset, varargin)
%RHOPATHDISTANCES  Squared rho-path distances of a big job, in pieces.
%   E2 = rhoPathDistances(D2, NN, subset, rho)
%   E2 = rhoPathDistances(D2, NN, subset)          % rho = 2
%   E2 = rhoPathDistances(..., 'Workers', 8, 'Progress', true)
%
%   The inputs of tamsellConn and its first output E2, computed in pieces
%   over the columns of subset: each piece is one call of the module for a
%   range of sources, so E2 is bit for bit that of one whole call, whatever
%   the pieces and the workers. The pieces run in this session, on local
%   worker processes or on a cluster; progress shows on long jobs, and
%   Ctrl-C stops the job between pieces.
%
%   There is one output: tamsellConn's counts depend on all of subset at
%   once and do not split, so a second output is refused; call
%   [~, counts] = tamsellConn(D2, NN, subset, rho) for them.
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
%     'PieceSize'  sources per piece. Default: chosen from the speed of the
%                  first sources, which run in this session: pieces of 4
%                  seconds in this session; on workers 0.25 to 2 seconds,
%                  at least four per worker; longer where a call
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
%              processes. They read D2 and NN once from a temporary file
%              (deleted at the end) and get the sources of each piece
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
%                E2 = rhoPathDistances(D2, NN, subset, 2, 'Cluster', conns);
%              D2 and NN reach each server once per job, into a file
%              in its temporary folder that is removed at the end.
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
%   piece (such as tamsellConn's "Element of 'NN' out of range.") is
%   raised unchanged (the first one to arrive) and ends the job.
%
%   Example: 30 sources on the 10-nearest-neighbour graph of 3000 points,
%   in pieces of 4 sources, the same as one call.
%     X = rand(3, 3000);  [D2, NN] = knnGraph(X, 10);  subset = 1:100:3000;
%     [whole, ~] = tamsellConn(D2, NN, subset, 2);
%     E2 = rhoPathDistances(D2, NN, subset, 2, 'PieceSize', 4, 'Workers', 1);
%     isequal(E2, whole)    % 1
%
%   See also TAMSELLCONN, KNNGRAPH, DISTORTIONDISTANCES, COLLECTJOB.

  name = 'rhoPathDistances';
  if nargout > 1
    error([name ':counts'], ['%s: counts depend on all of subset at once and do not split; ' ...
                             'call [~, counts] = tamsellConn(D2, NN, subset, rho) for them.'], name);
  end
  if nargin < 3
    error([name ':usage'], '%s: usage: E2 = rhoPathDistances(D2, NN, subset, rho, Name, Value, ...)', name);
  end
  rho = 2;
  options = varargin;
  if ~isempty(options) && ~ischar(options{1})
    rho = options{1};
    options = options(2:end);
  end
  if ~isa(D2, 'double') || ~isreal(D2) || issparse(D2) || ndims(D2) ~= 2
    error([name ':D2'], '%s: ''D2'' must be a real double matrix.', name);
  end
  n = size(D2, 2);
  if isempty(NN)
    if size(D2, 1) ~= n
      error([name ':D2'], '%s: with NN empty, ''D2'' must be a square matrix.', name);
    end
  elseif ~isa(NN, 'int32') || ~isequal(size(NN), size(D2))
    error([name ':NN'], '%s: ''NN'' must be an int32 matrix of the size of ''D2''.', name);
  end
  if ~isa(subset, 'double') || ~isreal(subset) || issparse(subset) || size(subset, 1) ~= 1 || ndims(subset) ~= 2
    error([name ':subset'], '%s: ''subset'' must be a real double row vector.', name);
  end
  if ~all(fix(subset) >= 1 & fix(subset) <= n)
    error([name ':subset'], '%s: ''subset'' must hold node numbers from 1 to n = %d.', name, n);
  end
  if ~isa(rho, 'double') || ~isreal(rho) || isempty(rho) || issparse(rho) || ~(rho(1) >= 0)
    error([name ':rho'], '%s: ''rho'' must be a real double of at least 0.', name);
  end

  if isempty(subset)
    % The module's own answer to an empty subset.
    [E2, ~] = tamsellConn(D2, NN, subset, rho);
    return;
  end
  job = struct('name', name, 'rows', n, 'columns', numel(subset), 'outputs', 2);
  job.shared = {D2, NN};
  job.work = @(shared, sources) tamsellConn(shared{1}, shared{2}, sources, rho);
  job.pieceArgs = @(first, last) {subset(first:last)};
  job.describe = {'n', n, 'k', size(NN, 1) * ~isempty(NN), 'm', numel(subset), 'rho', rho(1)};
  job.inputs = {D2, NN, subset};
  E2 = mexdist_run_pieces(job, options);
end
