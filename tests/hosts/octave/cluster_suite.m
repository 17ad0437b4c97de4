function status = cluster_suite(distDir, hosts)
% CLUSTER_SUITE  The drivers' cluster engine against servers already
% started on HOSTS (cluster.sh starts them): connected with pconnect
% without TLS, two local processes per server, both drivers give one
% module call bit for bit, the shared data's file on the servers removed
% at the end, and a module error inside a piece reaches the caller with
% its message. Returns 0 when everything passed, 1 otherwise.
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
  % The shared data reached each server once, as a file that is gone now.
  left = dir(fullfile(tempdir(), 'mexdist-*.shared'));
  if ~isempty(left)
    failures{end + 1} = sprintf('shared-data files left on the servers: %s', strjoin({left.name}, ' '));
  end
  NN(2, 100) = 0;
  message = '';
  try
    rhoPathDistances(D2, NN, subset, 2, 'PieceSize', 2, 'Cluster', conns);
  catch err
    message = err.message;
  end
  if ~strcmp(message, 'tamsellConn: Element of ''NN'' out of range.')
    failures{end + 1} = sprintf('module error over the cluster: got "%s"', message);
  end
  status = report_failures(sprintf('cluster suite (%d servers)', numel(hosts)), failures);
end

function E2 = firstOf(D2, NN, subset)
  [E2, ~] = tamsellConn(D2, NN, subset, 2);
end
