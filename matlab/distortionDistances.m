function dist = distortionDistances(A, B, varargin)
%DISTORTIONDISTANCES  Image distortion distances of a big job, in pieces.
%   dist = distortionDistances(imagesA, imagesB, radius)
%   dist = distortionDistances(featA, featB, radius)
%   dist = distortionDistances(featA, featB, countA, countB, rows, cols, radius)
%   dist = distortionDistances(..., 'Threads', 8, 'Progress', true)
%
%   The result of brevane5 (brevane on a 32-bit MATLAB), computed in
%   pieces over the images of set B by the threaded engine MEXDIST_ENGINE:
%   dist is bit for bit that of one whole call, whatever the pieces and
%   the threads (a NaN is a NaN: its sign and payload, which the shape of a
%   call can change, are not part of the result). The engine reads its
%   inputs in place and each piece goes straight into dist, allocated once;
%   on features, in this process, it runs in calls of about 2 seconds that
%   write into dist itself, the threads taking tiles of images one by one.
%   Progress shows on long jobs, and Ctrl-C stops the job within about a
%   piece's time (2 seconds on features in this process).
%
%   Inputs, in one of three forms:
%     imagesA, imagesB  grayscale images, rows-by-cols-by-count, of any
%                  real numeric or logical class (uint8 as data sets ship
%                  them, single, double), both of the same rows and cols:
%                  dist is brevane5's on distortionFeatures of the images,
%                  bit for bit, but the 18 features are never held: each
%                  thread makes those of the images it compares.
%     featA, featB  features as distortionFeatures returns them,
%                  rows-by-cols-by-count-by-18 doubles; the sizes are the
%                  arrays'.
%     featA, featB, countA, countB, rows, cols  brevane5's inputs. Here
%                  featA must hold exactly 18 x rows x cols x countA values
%                  (and featB countB images): a stack is plane-major, so
%                  a longer one's first values are not its first images;
%                  select them with feat(:, :, 1:countA, :).
%   radius: as brevane5 takes it. Complex features count by their real
%   part, which is taken once for the job.
%
%   Options (name-value pairs, names in any case)
%     'Threads'    threads in this process. Default and most: the cores
%                  this process may run on (its affinity mask, so taskset
%                  and cgroup limits count). 'Workers' is the same option.
%     'Progress'   true or false: the share of the work, the time elapsed
%                  and an estimate of the time left, at most once a second.
%                  Default: shown once the job has run 3 seconds and looks
%                  like taking 6.
%     'PieceSize'  B images per piece: what a checkpoint file or a cluster
%                  server's answer holds. Default: in this process the
%                  images of one call (about 2 seconds); elsewhere chosen
%                  from the speed of the first images, by the rule of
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
%                dist = distortionDistances(..., 'Cluster', conns);
%              featA reaches each server once per job. A server that gives no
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
%   Errors: the arguments are checked before any work; an error inside a
%   piece is raised unchanged and ends the job.
%
%   Example: 300 random images against 40, in pieces of 7 B images, the
%   same as one call on their features.
%     images = rand(16, 16, 300);
%     feat = distortionFeatures(images);
%     whole = brevane5(feat, feat(:, :, 1:40, :), 300, 40, 16, 16, 2);
%     dist = distortionDistances(images, images(:, :, 1:40), 2, 'PieceSize', 7, 'Threads', 2);
%     isequal(dist, whole)    % 1
%
%   See also BREVANE5, BREVANE, DISTORTIONFEATURES, RHOPATHDISTANCES, MEXDIST_PIECE_SIZE, COLLECTJOB.

  name = 'distortionDistances';
  usage = ['dist = distortionDistances(imagesA, imagesB, radius, Name, Value, ...) or ' ...
           '(featA, featB, countA, countB, rows, cols, radius, Name, Value, ...)'];
  if nargin < 3
    error([name ':usage'], '%s: usage: %s', name, usage);
  end
  if nargout > 1
    error([name ':usage'], '%s: there is one output, dist.', name);
  end
  in = mexdist_distortion_args(name, [{A, B}, varargin], 0, usage);
  sizes = in.sizes;

  % The pieces are ranges of B images, read by the engine in place.
  op = struct('images', 'imagedistortion', 'features', 'distortion');
  job = struct('name', name, 'op', op.(in.form), 'rows', sizes(1), 'columns', sizes(2), ...
               'bytes', in.bytes);
  job.args = in.args;
  job.prepare = {};
  job.describe = {'countA', sizes(1), 'countB', sizes(2), 'image rows', sizes(3), 'image cols', sizes(4), ...
                  'radius', real(in.radius(1))};
  if strcmp(in.form, 'images')
    job.describe = [job.describe, {'images', class(in.args{1})}];
  end
  job.inputs = in.args(1:2);
  job.inPlace = true;
  dist = mexdist_run_pieces(job, in.options);
end
