function [E2, counts] = rhoPathDistances(D2, NN, subset, varargin)
%RHOPATHDISTANCES  Squared rho-path distances of a big job, in pieces.
%   E2 = rhoPathDistances(D2, NN, subset, rho)
%   E2 = rhoPathDistances(D2, NN, subset)          % rho = 2
%   E2 = rhoPathDistances(..., 'Threads', 8, 'Progress', true)
%   E2 = rhoPathDistances(D2, NN, subset, 10, 'RhoScale', 'median')
%
%   The inputs of tamsellConn and its first output E2, computed in pieces
%   over the columns of subset by the threaded engine MEXDIST_ENGINE: E2 is
%   bit for bit that of one whole call, whatever the pieces and the
%   threads. The engine reads D2 and NN in place and builds the graph's
%   tables once for the job; in this process it runs in calls of about 2
%   seconds that write straight into E2, allocated once, the threads taking
%   the sources one by one, so that none waits for another's search before
%   the call's end. Progress shows on long jobs, and Ctrl-C stops the job
%   within about 2 seconds (a search, if that takes longer).
%
%   There is one output: tamsellConn's counts depend on all of subset at
%   once and do not split, so a second output is refused; call
%   [~, counts] = tamsellConn(D2, NN, subset, rho) for them.
%
%   rho is in units of one over the edge length: exp(rho * l) grows with
%   the lengths l of X's own units. With 'RhoScale', 'median' it is in
%   units of one over the graph's median edge length instead, so that one
%   rho means the same on data of any scale: E2 is then that of
%   tamsellConn(D2, NN, subset, rho / s), s = median(sqrt(D2(edges))),
%   the edges being the entries with a finite D2 of at least 0 that lead
%   to another node. 'RhoScale', s takes a length s of your own, and
%   'none' (the default) the rho as it is.
%
%   Warnings, never silence: where exp(rho * l) overflows, tamsellConn
%   leaves the edge out (warning rhoPathDistances:overflow, with the count
%   and the longest length kept); nodes that no source reaches are at Inf
%   in every column (warning rhoPathDistances:unreachable, with the count).
%   find(all(isinf(E2), 2)) lists those nodes. A directed k-nearest-
%   neighbour graph leaves points that nobody lists unreachable:
%   knnGraph(X, k, 'Symmetric', true), a larger k or a smaller rho reach
%   them. warning('off', 'rhoPathDistances:unreachable') silences one.
%
%   Options (name-value pairs, names in any case)
%     'RhoScale'   'none', 'median' or a length: the unit of rho (above).
%     'Threads'    threads in this process. Default and most: the cores
%                  this process may run on (its affinity mask, so taskset
%                  and cgroup limits count). 'Workers' is the same option.
%     'Progress'   true or false: the share of the work, the time elapsed
%                  and an estimate of the time left, at most once a second.
%                  Default: shown once the job has run 3 seconds and looks
%                  like taking 6.
%     'PieceSize'  sources per piece: what a checkpoint file or a cluster
%                  server's answer holds. Default: in this process the
%                  sources of one call (about 2 seconds); elsewhere chosen
%                  from the speed of the first sources, by the rule of
%                  MEXDIST_PIECE_SIZE.
%     'Cluster'    Octave: a connection opened with pconnect; MATLAB: a
%                  parallel pool; or 'slurm' (see below).
%     'Timeout'    seconds a cluster server may take over a piece before
%                  the job ends with an error. Default: a minute, or 30
%                  times a piece's expected time where that is longer.
%     'Checkpoint' a folder that keeps every finished piece as it arrives,
%                  with a description of the job and a checksum of the
%                  inputs. Called again with the same inputs and folder,
%                  the driver computes only the missing pieces, to the
%                  same bits; a folder of another job is refused, a
%                  damaged piece file computed again, a read-only or full
%                  disk an error before any work. Owner-only files.
%     'Slurm'      with 'Cluster', 'slurm': a struct of settings, names in
%                  any case: Partition, Time, Memory (for sbatch),
%                  CpusPerTask (1: the threads of each task), Tasks (8),
%                  Extra (a cell of further sbatch options), Command (what
%                  starts the tasks' Octave or MATLAB; default this
%                  session's program), Wait (true; false returns the job
%                  folder at once, for collectJob), StallSeconds (600: a
%                  running task silent that long is given up), Retries
%                  (2), Poll (2 seconds).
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
%                E2 = rhoPathDistances(D2, NN, subset, 2, 'Cluster', conns);
%              D2 and NN reach each server once per job. A server that gives no
%              answer within 'Timeout' ends the job with an error, and
%              the connections are closed. (One stopped while the client
%              sends it a piece's data holds the client in the parallel
%              package's send, which no timeout reaches.)
%     slurm    'Cluster', 'slurm' with a 'Checkpoint' folder on a file
%              system the nodes share: the inputs go there once, with a
%              job script, and one array job (sbatch --array) computes
%              the pieces, each task on its SLURM_CPUS_PER_TASK threads,
%              writing its pieces as checkpoints. The driver waits with
%              progress; tasks that fail, are lost with their node or
%              stay silent are reported (state and end of log) and only
%              their missing pieces submitted again; Ctrl-C cancels the
%              array job (scancel) and keeps the finished pieces, from
%              which a call again goes on.
%     pool     MATLAB: parfor over the workers of the pool given as
%              'Cluster', a piece on one thread of each worker; progress
%              shows after each round of pieces. This path is short and
%              has not been tested, as no MATLAB was at hand.
%
%   Errors: the arguments are checked before any work, as tamsellConn
%   checks them; an error inside a piece is raised unchanged and ends the
%   job.
%
%   Example: 30 sources on the symmetric 10-nearest-neighbour graph of 3000 points,
%   in pieces of 4 sources, the same as one call.
%     X = rand(3, 3000);  [D2, NN] = knnGraph(X, 10, 'Symmetric', true);  subset = 1:100:3000;
%     [whole, ~] = tamsellConn(D2, NN, subset, 2);
%     E2 = rhoPathDistances(D2, NN, subset, 2, 'PieceSize', 4, 'Threads', 2);
%     isequal(E2, whole)    % 1
%
%   See also TAMSELLCONN, KNNGRAPH, DISTORTIONDISTANCES, MEXDIST_PIECE_SIZE, COLLECTJOB.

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
  [rhoScale, options] = takeRhoScale(options);
  % What tamsellConn takes, in its own terms: a matrix is its first
  % dimension by the product of the others, and a complex one counts by its
  % real part.
  if isempty(subset)
    % The module's own answer to an empty subset.
    [E2, ~] = tamsellConn(D2, NN, subset, rho);
    return;
  end
  if ~isa(D2, 'double') || issparse(D2) || isempty(D2)
    error([name ':D2'], '%s: ''D2'' must be a double matrix with values, not sparse.', name);
  end
  n = numel(D2) / size(D2, 1);
  if isempty(NN)
    if size(D2, 1) ~= n
      error([name ':D2'], '%s: with NN empty, ''D2'' must be a square matrix.', name);
    end
  elseif ~isa(NN, 'int32') || size(NN, 1) ~= size(D2, 1) || numel(NN) ~= numel(D2)
    error([name ':NN'], '%s: ''NN'' must be an int32 matrix of the size of ''D2''.', name);
  end
  if ~isa(subset, 'double') || issparse(subset) || size(subset, 1) ~= 1
    error([name ':subset'], '%s: ''subset'' must be a double row vector, not sparse.', name);
  end
  if ~isa(rho, 'double') || isempty(rho) || issparse(rho) || ~(real(rho(1)) >= 0)
    error([name ':rho'], '%s: ''rho'' must be a double of at least 0.', name);
  end
  nodes = fix(real(subset));
  if ~all(nodes >= 1 & nodes <= n)
    error([name ':subset'], '%s: ''subset'' must hold node numbers from 1 to n = %d.', name, n);
  end
  % The least and the largest entry: no temporary as large as NN.
  if ~isempty(NN) && ~(min(NN(:)) >= 1 && max(NN(:)) <= n)
    error([name ':NN'], '%s: ''NN'' must hold node numbers from 1 to n = %d.', name, n);
  end

  rho = mexdist_rho_scale(name, D2, NN, rho, rhoScale);

  % The pieces are ranges of sources, searched by the engine over the
  % graph in place; in this process they read the tables of the lists,
  % made once for the job (a piece makes its own otherwise).
  job = struct('name', name, 'op', 'rhopath', 'rows', n, 'columns', numel(subset), ...
               'bytes', 8 * numel(D2) + 4 * numel(NN));
  job.args = {D2, NN, subset, rho};
  job.prepare = {@mexdist_rho_tables};
  job.describe = {'n', n, 'k', size(NN, 1) * ~isempty(NN), 'm', numel(subset), 'rho', real(rho(1))};
  job.inputs = {D2, NN, subset};
  job.inPlace = true;
  E2 = mexdist_run_pieces(job, options);
  if isnumeric(E2)
    mexdist_rho_warnings(name, D2, NN, rho, E2, 'source');
  end
end

% 'RhoScale' and its value taken out of the options (the last one given
% counts); the others go to the engine of the pieces.
function [rhoScale, options] = takeRhoScale(options)
  rhoScale = 'none';
  named = find(cellfun(@(option) ischar(option) && strcmpi(option, 'rhoscale'), options));
  named = named(mod(named, 2) == 1 & named < numel(options));
  for i = named
    rhoScale = options{i + 1};
  end
  options([named, named + 1]) = [];
end
