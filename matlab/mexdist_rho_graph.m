function job = mexdist_rho_graph(name, X, options, extras)
%MEXDIST_RHO_GRAPH  The options and the graph of rhoPathLabels and rhoPathClusters.
%   job = mexdist_rho_graph(name, X, options, extras) reads the name-value
%   pairs OPTIONS of the function NAME, makes the k-nearest-neighbour graph
%   of the points X (d-by-n) and gives the rho that tamsellConn takes on
%   it. The options every such function has, names in any case:
%     'K'          neighbours per point (10)
%     'Rho'        the path-cost parameter, a double of at least 0 (3)
%     'RhoScale'   its unit (MEXDIST_RHO_SCALE): 'none', 'median' (the
%                  default) or a length
%     'Symmetric'  true (the default): knnGraph(X, K, 'Symmetric', true);
%                  false: the directed lists of knnGraph(X, K)
%   and the options of RHOPATHDISTANCES ('Threads', 'Progress', ...), which
%   go to it as they are ('Threads' to knnGraph too). EXTRAS is a cell of the further options of NAME
%   and their defaults ({'Seed', 1, ...}); a value given for one replaces
%   the default unchecked, for NAME to check, in the field of its name in
%   lower case. JOB has the fields
%   n, k, rho (given), rhoScale, symmetric, D2, NN, rhoUsed (for
%   tamsellConn), scale, driverOptions and those of EXTRAS. Users call the
%   functions above instead.
%
%   See also RHOPATHLABELS, RHOPATHCLUSTERS, RHOPATHDISTANCES, KNNGRAPH.

  if nargin < 4
    extras = {};
  end
  job = struct('k', 10, 'rho', 3, 'rhoScale', 'median', 'symmetric', true);
  extraNames = lower(extras(1:2:end));
  for i = 1:2:numel(extras)
    job.(lower(extras{i})) = extras{i + 1};
  end
  driverNames = {'threads', 'workers', 'progress', 'piecesize', 'cluster', 'timeout', 'checkpoint', ...
                 'slurm'};
  job.driverOptions = {};
  if mod(numel(options), 2) ~= 0
    error([name ':option'], '%s: options come in name-value pairs.', name);
  end
  for i = 1:2:numel(options)
    option = options{i};
    value = options{i + 1};
    if ~ischar(option)
      option = '';
    end
    switch lower(option)
      case 'k'
        job.k = value;
      case 'rho'
        if ~isa(value, 'double') || ~isreal(value) || ~isscalar(value) || ~(value >= 0)
          error([name ':option'], '%s: ''Rho'' must be a real double of at least 0.', name);
        end
        job.rho = value;
      case 'rhoscale'
        job.rhoScale = value;
      case 'symmetric'
        if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
          error([name ':option'], '%s: ''Symmetric'' must be true or false.', name);
        end
        job.symmetric = logical(value);
      case driverNames
        job.driverOptions(end + 1:end + 2) = {option, value};
      otherwise
        if ~any(strcmp(extraNames, lower(option)))
          own = [{'K', 'Rho', 'RhoScale', 'Symmetric'}, extras(1:2:end)];
          own = strcat('''', own, '''');
          error([name ':option'], ['%s: the options are %s and those of rhoPathDistances ' ...
                                   '(''Threads'', ''Progress'', ...).'], name, strjoin(own, ', '));
        end
        job.(lower(option)) = value;
    end
  end
  job.n = size(X, 2);
  % knnGraph checks X and K; its search runs on the threads asked for.
  threads = {};
  for i = 1:2:numel(job.driverOptions)
    if any(strcmpi(job.driverOptions{i}, {'threads', 'workers'}))
      threads = job.driverOptions(i:i + 1);
    end
  end
  [job.D2, job.NN] = knnGraph(X, job.k, 'Symmetric', job.symmetric, threads{:});
  [job.rhoUsed, job.scale] = mexdist_rho_scale(name, job.D2, job.NN, job.rho, job.rhoScale);
end
