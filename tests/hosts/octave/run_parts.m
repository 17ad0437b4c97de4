function failures = run_parts(parts)
% RUN_PARTS  Runs each function of the cell PARTS (each returns a cell of
% failure texts), prints how long each took, and returns all failures.
  failures = {};
  for i = 1:numel(parts)
    clock = tic;
    failures = [failures, parts{i}()]; %#ok<AGROW>
    fprintf('%s: %.1f s\n', func2str(parts{i}), toc(clock));
  end
end
