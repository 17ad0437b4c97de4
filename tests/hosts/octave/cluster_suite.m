function cluster_suite(distDir, hosts, mode, work)
% CLUSTER_SUITE  The drivers' cluster engine against servers already
% started on HOSTS (cluster.sh starts them and runs this from a script file
% in a fresh octave-cli), connected with pconnect without TLS. MODE:
%   'bits'     both drivers give one module call bit for bit, each server
%              computing its pieces on its own threads from the inputs it
%              keeps for the job;
%   'stopped'  once connected it writes WORK/connected and waits for
%              WORK/stopped: cluster.sh stops the last server (SIGSTOP)
%              between the two; the job (of pieces small enough for the
%              sockets to take in) must end with the drivers' cluster error
%              within its 'Timeout', and the client does not hang;
%   'killed'   the same with the server killed (SIGKILL): the drivers'
%              cluster error, not the parallel package's own;
%   'long'     a job of minutes with progress, for cluster.sh to interrupt.
% The last line printed is "cluster <mode>: passed"; a failure is an error,
% so the script's exit status shows it.
  addpath(distDir);
  pkg('load', 'parallel');
  conns = [];
  for attempt = 1:20
    try
      conns = pconnect(hosts, struct('use_tls', false));
      break;
    catch err
      pause(0.25);
    end
  end
  if isempty(conns)
    error('pconnect to %s: %s', strjoin(hosts, ', '), err.message);
  end
  closeConnections = onCleanup(@() sclose(conns));
  rand('twister', 5);
  images = uint8(255 * rand(10, 12, 50));
  feat = distortionFeatures(images);
  switch mode
    case 'bits'
      [D2, NN] = knnGraph(rand(3, 3000), 8);
      subset = 1:97:3000;
      [wholeE2, ~] = tamsellConn(D2, NN, subset, 2);
      % name, the whole call, the driver's result
      [sorted, order] = sort(brevane5(feat(:, :, 1:20, :), feat, 20, 50, 10, 12, 1), 2);
      [idx, dist] = distortionNeighbours(images(:, :, 1:20), images, 1, 3, 'PieceSize', 3, 'Cluster', conns);
      cases = {
        'distortion', brevane5(feat, feat(:, :, 1:37, :), 50, 37, 10, 12, 2), ...
            distortionDistances(feat, feat(:, :, 1:37, :), 50, 37, 10, 12, 2, 'PieceSize', 3, 'Cluster', conns)
        'distortion, images', brevane5(feat, feat(:, :, 1:37, :), 50, 37, 10, 12, 2), ...
            distortionDistances(images, images(:, :, 1:37), 2, 'PieceSize', 3, 'Cluster', conns)
        'neighbours, images', [order(:, 1:3)'; sorted(:, 1:3)'], [idx; dist]
        'rho-path', wholeE2, rhoPathDistances(D2, NN, subset, 2, 'PieceSize', 2, 'Cluster', conns)
        'rho-path, own piece sizes', wholeE2, rhoPathDistances(D2, NN, subset, 2, 'Cluster', conns)
      };
      for i = 1:size(cases, 1)
        whole = cases{i, 2};
        got = cases{i, 3};
        if ~isequal(size(got), size(whole)) || ~isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'))
          error('%s over %s differs from one call', cases{i, 1}, strjoin(hosts, ', '));
        end
      end
      % The servers keep a job's inputs for its pieces; a piece of a job
      % whose inputs a server does not keep is answered with that error.
      answer = rfeval(@mexdist_piece, 'rhopath', 'no-such-job', 1, 2, 0, 1, [], conns(2));
      if ~strcmp(answer{1}.error.message, 'mexdist_piece: the inputs of job no-such-job are not kept on this server.')
        error('a piece without its inputs: got "%s"', answer{1}.error.message);
      end
    case {'stopped', 'killed'}
      fclose(fopen(fullfile(work, 'connected'), 'w'));
      for wait = 1:300
        if exist(fullfile(work, mode), 'file')
          break;
        end
        pause(0.1);
      end
      % Small pieces, whose data the sockets take in without the stopped
      % server reading it: a send that the server does not read blocks
      % inside the parallel package, which no timeout reaches.
      small = distortionFeatures(rand(4, 4, 50));
      clock = tic;
      message = '';
      try
        distortionDistances(small, small(:, :, 1:37, :), 50, 37, 4, 4, 1, 'PieceSize', 1, 'Cluster', conns, ...
                            'Timeout', 3);
      catch err
        message = err.identifier;
      end
      if ~strcmp(message, 'distortionDistances:cluster') || toc(clock) > 20
        error('a %s server: got "%s" after %.1f s', mode, message, toc(clock));
      end
    case 'long'
      big = distortionFeatures(rand(16, 16, 2000));
      distortionDistances(big, big, 2000, 2000, 16, 16, 2, 'PieceSize', 20, 'Cluster', conns, ...
                          'Progress', true);
      disp('finished');
  end
  printf('cluster %s: passed\n', mode);
end
