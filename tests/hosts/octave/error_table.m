function failures = error_table(call, cases)
% ERROR_TABLE  Each row of CASES, {inputs, identifier, words}, must make
% CALL(inputs{:}) raise an error of that identifier whose message holds
% the words; returns what did not, one text a row.
  failures = {};
  for i = 1:size(cases, 1)
    try
      call(cases{i, 1}{:});
      failures{end + 1} = sprintf('case %d: no error', i); %#ok<AGROW>
    catch err
      if ~strcmp(err.identifier, cases{i, 2}) || isempty(strfind(err.message, cases{i, 3}))
        failures{end + 1} = sprintf('case %d: %s: %s', i, err.identifier, err.message); %#ok<AGROW>
      end
    end
  end
end
