function status = cluster_suite(distDir, hosts)
% CLUSTER_SUITE  The drivers' cluster engine against servers already
% started on HOSTS (cluster.sh starts them): connected with pconnect
% without TLS, two local processes per server, both drivers give one
% module call bit for bit (the inputs kept by each server for the job), a
% bad input refused before any work, and a piece whose inputs a server
% does not keep answered with that error. Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  pkg('load', 'parallel');
  failures = {};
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
    fprintf('FAIL pconnect to %s: %s\n', strjoin(hosts, ', '), err.message);
    status = 1;
    return;
  end
  closeConnections = onCleanup(@() sclose(conns));
  network_set(conns, 'nlocaljobs', 2);

  rand('twister', 5);
  feat = distortionFeatures(rand(10, 12, 50));
  [D2, NN] = knnGraph(rand(3, 3000), 8);
  subset = 1:97:3000;
  % name, the whole call, the driver's call
  cases = {
    'distortion', @() brevane5(feat, feat, 50, 37, 10, 12, 2), ...
        @() distortionDistances(feat, feat, 50, 37, 10, 12, 2, 'PieceSize', 3, 'Cluster', conns)
    'rho-path', @() firstOf(D2, NN, subset), ...
        @() rhoPathDistances(D2, NN, subset, 2, 'PieceSize', 2, 'Cluster', conns)
  };
  for i = 1:size(cases, 1)
    whole = cases{i, 2}();
    got = cases{i, 3}();
    if ~isequal(size(got), size(whole)) || ~isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'))
      failures{end + 1} = sprintf('%s over %s differs from one call', cases{i, 1}, strjoin(hosts, ', ')); %#ok<AGROW>
    end
  end
  NN(2, 100) = 0;
  message = '';
  try
    rhoPathDistances(D2, NN, subset, 2, 'PieceSize', 2, 'Cluster', conns);
  catch err
    message = err.message;
  end
  if ~strcmp(message, 'rhoPathDistances: ''NN'' must hold node numbers from 1 to n = 3000.')
    failures{end + 1} = sprintf('bad input over the cluster: got "%s"', message);
  end
  % A piece whose job's inputs the server does not keep comes back with
  % that error, and the connection still serves.
  answer = rfeval(@mexdist_piece, 'rhopath', 'no-such-job', 1, 2, 0, 1, [], conns(2));
  if ~strcmp(answer{1}.error.message, 'mexdist_piece: the inputs of job no-such-job are not kept on this server.')
    failures{end + 1} = sprintf('piece without its inputs: got "%s"', answer{1}.error.message);
  end
  status = report_failures(sprintf('cluster suite (%d servers)', numel(hosts)), failures);
end

function E2 = firstOf(D2, NN, subset)
  [E2, ~] = tamsellConn(D2, NN, subset, 2);
end
