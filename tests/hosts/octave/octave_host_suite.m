function status = octave_host_suite(distDir, casesFile)
% OCTAVE_HOST_SUITE  The modules of DIST_DIR in Octave, the real host:
%   - the shared cases give the embedded host's results bit for bit, and
%     its printed text and errors as Octave shows them;
%   - every message of every module, as Octave shows it;
%   - help mode and the rules on the number of outputs;
%   - help shows the text of the .m file beside each module.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  failures = {};
  modules = {'tamsellConn', 'brevane5', 'brevane'};
  for i = 1:numel(modules)
    where = which(modules{i});
    if ~strcmp(where, fullfile(distDir, [modules{i} '.mex']))
      failures{end + 1} = sprintf('%s resolves to "%s"', modules{i}, where); %#ok<AGROW>
    end
  end
  if isempty(failures)
    failures = [failures, shared_cases(casesFile), messages(), huge_requests(), ...
                help_texts(distDir, modules)];
  end
  status = report_failures('octave host suite', failures);
end

% Octave shows an error report as "<module>: <text>" without the final
% line break.
function text = as_shown(module, message)
  if ~isempty(message) && message(end) == sprintf('\n')
    message = message(1:end - 1);
  end
  text = [module ': ' message];
end

function failures = shared_cases(casesFile)
  failures = {};
  all = read_cases(casesFile);
  for i = 1:numel(all)
    c = all(i);
    [printed, message, outputs] = call_module(c.module, c.nlhs, c.inputs);
    where = sprintf('%s / %s', c.module, c.name);
    expected = '';
    if c.failed
      expected = as_shown(c.module, c.error);
    end
    if ~strcmp(message, expected)
      failures{end + 1} = sprintf('%s: error "%s", expected "%s"', where, message, expected); %#ok<AGROW>
      continue;
    end
    if ~strcmp(printed, c.printed)
      failures{end + 1} = sprintf('%s: printed "%s", expected "%s"', where, printed, c.printed); %#ok<AGROW>
    end
    if c.failed
      continue;
    end
    if numel(outputs) ~= numel(c.outputs)
      failures{end + 1} = sprintf('%s: %d outputs', where, numel(outputs)); %#ok<AGROW>
      continue;
    end
    for k = 1:numel(outputs)
      got = outputs{k};
      want = c.outputs{k};
      if ~isa(got, 'double') || ~isreal(got) || issparse(got) || ~isequal(size(got), size(want))
        failures{end + 1} = sprintf('%s: output %d is not a real double matrix of size %s', ...
                                    where, k, mat2str(size(want))); %#ok<AGROW>
      elseif any(typecast(got(:), 'uint64') ~= typecast(want(:), 'uint64'))
        failures{end + 1} = sprintf('%s: output %d differs from the embedded host in %d elements', ...
                                    where, k, nnz(typecast(got(:), 'uint64') ~= typecast(want(:), 'uint64'))); %#ok<AGROW>
      end
    end
  end
  fprintf('shared cases: %d calls\n', numel(all));
end

% One row per call: module, number of outputs, inputs, printed text, error
% as Octave shows it ('' for none).
function failures = messages()
  nl = sprintf('\n');
  D2 = [0 1 4; 1 0 1; 4 1 0];
  S = [1 3];
  U = 'tamsellConn: USAGE: [ E2 ] = tamsell( D2, NN, subset, [rho=2] )';
  help = ['Calculate squared rho-path distances of a set of points to a subset on a ' ...
          'nearest neighbor graph.' nl 'Part of mexdist, written by the mexdist developers.' nl];
  rows = {
    % the number of outputs comes first, help mode included
    'tamsellConn', 1, {D2, [], S}, '', U
    'tamsellConn', 0, {D2, [], S}, '', U
    'tamsellConn', 3, {D2, [], S}, '', U
    'tamsellConn', 1, {}, '', U
    'tamsellConn', 2, {D2}, '', U
    'tamsellConn', 2, {D2, []}, '', U
    'tamsellConn', 2, {D2, [], S, 2, 2}, '', U
    % shapes and classes, in the order of the checks
    'tamsellConn', 2, {ones(2, 3), [], S, -1}, ['Since no ''NN'' is given, ''D2'' must be square.' nl], U
    'tamsellConn', 2, {D2, ones(3), S}, ['''NN'' must be an integer (INT32) matrix.' nl], U
    'tamsellConn', 2, {D2, int32(ones(2, 3)), S}, ['''NN'' and ''D2'' must be of the same size.' nl], U
    'tamsellConn', 2, {D2, int32(ones(3, 2)), S}, ['''NN'' and ''D2'' must be of the same size.' nl], U
    'tamsellConn', 2, {D2, zeros(2^31, 0), S}, ['Dimensions of ''D2'', ''NN'' and ''subset'' must be below 2^31.' nl], U
    'tamsellConn', 2, {[], [], S}, ['''D2'' and ''subset'' must be real matrices.' nl], U
    'tamsellConn', 2, {D2, [], zeros(1, 0)}, ['''D2'' and ''subset'' must be real matrices.' nl], U
    'tamsellConn', 2, {single(D2), [], S}, ['''D2'' and ''subset'' must be double matrices.' nl], U
    'tamsellConn', 2, {sparse(D2), [], S}, ['''D2'' and ''subset'' must be double matrices.' nl], U
    'tamsellConn', 2, {D2, [], int32(S)}, ['''D2'' and ''subset'' must be double matrices.' nl], U
    'tamsellConn', 2, {D2, [], logical(S)}, ['''D2'' and ''subset'' must be double matrices.' nl], U
    'tamsellConn', 2, {D2, [], [1; 2]}, ['''subset'' must be a row vector.' nl], U
    'tamsellConn', 2, {D2, [], S, []}, ['''rho'' must be a real double value.' nl], U
    'tamsellConn', 2, {D2, [], S, single(1)}, ['''rho'' must be a real double value.' nl], U
    'tamsellConn', 2, {D2, [], S, sparse(1)}, ['''rho'' must be a real double value.' nl], U
    'tamsellConn', 2, {D2, [], S, -1}, ['''rho'' must be non-negative.' nl], U
    'tamsellConn', 2, {D2, [], S, NaN}, ['''rho'' must be non-negative.' nl], U
    'tamsellConn', 2, {D2, [], [1 0]}, '', 'tamsellConn: Element of ''subset'' out of range.'
    'tamsellConn', 2, {D2, [], -3}, '', 'tamsellConn: Element of ''subset'' out of range.'
    'tamsellConn', 2, {D2, [], [1 4]}, '', 'tamsellConn: Element of ''subset'' out of range.'
    'tamsellConn', 2, {D2, [], NaN}, '', 'tamsellConn: Element of ''subset'' out of range.'
    'tamsellConn', 2, {D2, [], 2^32 + 1}, '', 'tamsellConn: Element of ''subset'' out of range.'
    'tamsellConn', 2, {ones(1, 3), int32([1 2 4]), 1}, '', 'tamsellConn: Element of ''NN'' out of range.'
    'tamsellConn', 2, {ones(1, 3), int32([1 0 2]), 1}, '', 'tamsellConn: Element of ''NN'' out of range.'
  };
  for m = {'brevane5', 'brevane'}
    name = m{1};
    U = sprintf('%s: USAGE: dist = %s( featA, featB, countA, countB, rows, cols, radius )', name, name);
    F = zeros(36, 1);
    rows = [rows; {
      name, 1, {F, F, 1, 1, 2, 1}, '', U
      name, 2, {F, F, 1, 1, 2, 1, 1}, '', U
      name, 1, {single(F), F, 1, 1, 2, 1, 1}, ['All inputs must be double matrices.' nl], U
      name, 1, {F, F, 1, 1, 2, 1, int32(1)}, ['All inputs must be double matrices.' nl], U
      name, 1, {F, F, sparse(1), 1, 2, 1, 1}, ['All inputs must be double matrices.' nl], U
      name, 1, {F, F, 1, 1, 2, [], 1}, ['''countA'', ''countB'', ''rows'', ''cols'' and ''radius'' must not be empty.' nl], U
      name, 1, {F, F, 1, 1, 2, 1, []}, ['''countA'', ''countB'', ''rows'', ''cols'' and ''radius'' must not be empty.' nl], U
      name, 1, {F, F, -1, 1, 2, 1, 1}, ['''countA'', ''countB'', ''rows'' and ''cols'' must lie from 0 to 2^31 - 1.' nl], U
      name, 1, {F, F, 1, 2^31, 2, 1, 1}, ['''countA'', ''countB'', ''rows'' and ''cols'' must lie from 0 to 2^31 - 1.' nl], U
      name, 1, {F, F, 1, 1, NaN, 1, 1}, ['''countA'', ''countB'', ''rows'' and ''cols'' must lie from 0 to 2^31 - 1.' nl], U
      name, 1, {F, F, 1, 1, 2, Inf, 1}, ['''countA'', ''countB'', ''rows'' and ''cols'' must lie from 0 to 2^31 - 1.' nl], U
      name, 1, {F(1:35), F, 1, 1, 2, 1, 1}, ['''featA'' and ''featB'' must hold 18 x rows x cols x count values.' nl], U
      name, 1, {F, F, 1, 2, 2, 1, 1}, ['''featA'' and ''featB'' must hold 18 x rows x cols x count values.' nl], U
    }];
  end
  failures = {};
  for i = 1:size(rows, 1)
    [name, nout, args, wantPrinted, wantError] = rows{i, :};
    [printed, message] = call_module(name, nout, args);
    if ~strcmp(printed, wantPrinted) || ~strcmp(message, wantError)
      failures{end + 1} = sprintf('%s row %d: printed "%s" and error "%s", expected "%s" and "%s"', ...
                                  name, i, printed, message, wantPrinted, wantError); %#ok<AGROW>
    end
  end

  % Help mode: the two lines, and two 1-by-1 NaN outputs.
  [printed, message, outputs] = call_module('tamsellConn', 2, {});
  if ~strcmp(printed, help) || ~isempty(message) || numel(outputs) ~= 2 ...
     || ~all(cellfun(@(x) isequal(size(x), [1 1]) && isnan(x), outputs))
    failures{end + 1} = sprintf('help mode: printed "%s", error "%s"', printed, message);
  end
  % Accepted edges: sizes up to 2^31 - 1 when nothing needs reading, and a
  % call without outputs, whose result lands in ans.
  for m = {'brevane5', 'brevane'}
    [printed, message, outputs] = call_module(m{1}, 1, {[], [], 2^31 - 1, 0, 0, 5, 1});
    if ~isempty(printed) || ~isempty(message) || ~isequal(size(outputs{1}), [2^31 - 1, 0])
      failures{end + 1} = sprintf('%s: largest count refused: "%s"', m{1}, message); %#ok<AGROW>
    end
    A = zeros(2, 1, 1, 18); A(:, 1, 1, 1) = [0; 1];
    B = zeros(2, 1, 1, 18); B(:, 1, 1, 1) = [1; 1];
    [printed, message, outputs] = call_module(m{1}, 0, {A, B, 1, 1, 2, 1, 1});
    if ~isempty(printed) || ~isempty(message) || ~isequal(outputs, {1})
      failures{end + 1} = sprintf('%s without outputs: error "%s"', m{1}, message); %#ok<AGROW>
    end
  end
  fprintf('messages: %d calls\n', size(rows, 1));
end

% Outputs that no memory holds end in Octave's own error, and the next call
% works: a million sources on a million nodes (8 TB of E2), and 2^31 - 1 by
% 2^31 - 1 empty images (dist of 2^65 bytes).
function failures = huge_requests()
  failures = {};
  n = 1e6;
  D2 = ones(1, n);
  NN = ones(1, n, 'int32');
  calls = {'tamsellConn', 2, {D2, NN, 1:n, 0}; ...
           'brevane5', 1, {[], [], 2^31 - 1, 2^31 - 1, 0, 0, 1}; ...
           'brevane', 1, {[], [], 2^31 - 1, 2^31 - 1, 0, 0, 1}};
  for i = 1:size(calls, 1)
    [printed, message] = call_module(calls{i, :});
    if ~isempty(printed) || isempty(strfind(message, 'failed to allocate'))
      failures{end + 1} = sprintf('%s: huge output gave "%s"', calls{i, 1}, message); %#ok<AGROW>
    end
  end
  [printed, message, outputs] = call_module('tamsellConn', 2, {D2, NN, [1 2], 0});
  if ~isempty(message) || ~isequal(size(outputs{1}), [n 2])
    failures{end + 1} = sprintf('after huge requests: "%s"', message);
  end
end

% help <module> shows every line of the .m file beside it.
function failures = help_texts(distDir, modules)
  failures = {};
  for i = 1:numel(modules)
    shown = evalc(['help ' modules{i}]);
    lines = strsplit(fileread(fullfile(distDir, [modules{i} '.m'])), sprintf('\n'));
    for k = 1:numel(lines)
      line = regexprep(lines{k}, '^%', '');
      if ~isempty(strtrim(line)) && isempty(strfind(shown, line))
        failures{end + 1} = sprintf('help %s lacks "%s"', modules{i}, line); %#ok<AGROW>
        break;
      end
    end
    if isempty(strfind(shown, [modules{i} '.mex']))
      failures{end + 1} = sprintf('help %s does not name the module file', modules{i}); %#ok<AGROW>
    end
  end
end
