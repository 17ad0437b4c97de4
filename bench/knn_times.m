function knn_times(distDir, referenceDir, job, pointsFile, d, n, k, runs, neighboursFile)
% KNN_TIMES  One measurement of run_knn.py, in this Octave process: the
% points (d-by-n doubles in POINTSFILE), then
%   job 'graph':      the best of RUNS calls of knnGraph(X, k); NN goes to
%                     NEIGHBOURSFILE (int32) and D2 to NEIGHBOURSFILE.d2
%                     for the checks against the peers and the formula;
%   job 'reference':  the same with the former Octave search;
%   job 'whole':      the best of RUNS calls of knnGraph(X, k) and, each
%                     right after one of them, of RUNS single calls of the
%                     engine's knn operation over all points on every core
%                     with no time budget (what knnGraph's pieces add up to),
%                     after one untimed call of each;
%   job 'pipeline':   knnGraph (or, with job 'pipeline-reference', the
%                     former search), then tamsellConn(D2, NN, subset, 2)
%                     from 64 sources spread over the points.
% Prints key=seconds lines.
  warning('off', 'Octave:shadowed-function');
  addpath(distDir);
  addpath(referenceDir);
  fid = fopen(pointsFile, 'r');
  X = fread(fid, [d, n], 'double');
  fclose(fid);
  search = @knnGraph;
  if any(strcmp(job, {'reference', 'pipeline-reference'}))
    search = @knnGraph_reference;
  end
  best = Inf;
  bestCall = Inf;
  if strcmp(job, 'whole')
    % The first calls of a session run slower (its memory, the engine's
    % threads and the outputs' pages still to be obtained); one untimed call
    % of each first, so that neither side's best carries that.
    [D2, NN] = search(X, k); %#ok<ASGLU>
    [D2, NN, Q] = mexdist_engine('knn', X, k, 1, n, mexdist_engine('cores'), Inf); %#ok<ASGLU>
  end
  for r = 1:runs
    started = tic;
    [D2, NN] = search(X, k);
    best = min(best, toc(started));
    if strcmp(job, 'whole')
      started = tic;
      [D2, NN, Q] = mexdist_engine('knn', X, k, 1, n, mexdist_engine('cores'), Inf); %#ok<ASGLU>
      bestCall = min(bestCall, toc(started));
    end
  end
  printf('knn=%.4f\n', best);
  if strcmp(job, 'whole')
    printf('call=%.4f\n', bestCall);
  end
  if strncmp(job, 'pipeline', 8)
    subset = round(linspace(1, n, 64));
    started = tic;
    [E2, counts] = tamsellConn(D2, NN, subset, 2); %#ok<ASGLU>
    printf('tamsellConn=%.4f\n', toc(started));
  elseif nargin >= 9
    fid = fopen(neighboursFile, 'w');
    fwrite(fid, NN, 'int32');
    fclose(fid);
    fid = fopen([neighboursFile '.d2'], 'w');
    fwrite(fid, D2, 'double');
    fclose(fid);
  end
end
