function status = report_failures(suite, failures)
% REPORT_FAILURES  Prints every failure of a suite and their count; returns
% the suite's exit status, 0 when there were none.
  for i = 1:numel(failures)
    fprintf('FAIL %s\n', failures{i});
  end
  fprintf('%s: %d failures\n', suite, numel(failures));
  status = ~isempty(failures);
end
