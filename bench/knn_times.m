function knn_times(distDir, referenceDir, job, pointsFile, d, n, k, runs, neighboursFile)
% KNN_TIMES  One measurement of run_knn.py, in this Octave process: the
% points (d-by-n doubles in POINTSFILE), then
%   job 'graph':      the best of RUNS calls of knnGraph(X, k); NN goes to
%                     NEIGHBOURSFILE (int32) for the check against SciPy;
%   job 'reference':  the same with the former Octave search;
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
  for r = 1:runs
    started = tic;
    [D2, NN] = search(X, k);
    best = min(best, toc(started));
  end
  printf('knn=%.4f\n', best);
  if strncmp(job, 'pipeline', 8)
    subset = round(linspace(1, n, 64));
    started = tic;
    [E2, counts] = tamsellConn(D2, NN, subset, 2); %#ok<ASGLU>
    printf('tamsellConn=%.4f\n', toc(started));
  elseif nargin >= 9
    fid = fopen(neighboursFile, 'w');
    fwrite(fid, NN, 'int32');
    fclose(fid);
  end
end
