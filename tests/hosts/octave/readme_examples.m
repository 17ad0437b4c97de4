function status = readme_examples(readmeFile, modulePath)
% README_EXAMPLES  Runs every example of the README that is marked
% "<!-- octave: checked -->", in one Octave session and in order, and
% compares what each ">> " line shows with the lines that follow it in the
% README (trailing blanks and empty lines aside). Errors are shown as at the
% prompt: the printed text, then "error: " and the message. Returns 0 when
% every example shows what the README says, 1 otherwise.
  if ~isempty(modulePath)
    addpath(modulePath);
  end
  lines = strsplit(fileread(readmeFile), sprintf('\n'));
  failures = 0;
  commands = 0;
  k = 1;
  while k <= numel(lines)
    if ~strcmp(strtrim(lines{k}), '<!-- octave: checked -->')
      k = k + 1;
      continue;
    end
    % The block: from the line after its opening fence to its closing one.
    k = k + 2;
    block = {};
    while k <= numel(lines) && ~strncmp(lines{k}, '```', 3)
      block{end + 1} = lines{k}; %#ok<AGROW>
      k = k + 1;
    end
    [n, f] = run_block(block);
    commands = commands + n;
    failures = failures + f;
  end
  fprintf('README examples: %d commands, %d differ\n', commands, failures);
  status = failures > 0 || commands == 0;
end

function [commands, failures] = run_block(block)
  commands = 0;
  failures = 0;
  i = 1;
  while i <= numel(block)
    command = block{i}(4:end);
    expected = {};
    i = i + 1;
    while i <= numel(block) && ~strncmp(block{i}, '>> ', 3)
      expected{end + 1} = block{i}; %#ok<AGROW>
      i = i + 1;
    end
    shown = show(command);
    commands = commands + 1;
    if ~isequal(significant(shown), significant(expected))
      failures = failures + 1;
      fprintf('FAIL >> %s\n--- README:\n%s\n--- Octave:\n%s\n', command, ...
              strjoin(expected, sprintf('\n')), strjoin(shown, sprintf('\n')));
    end
  end
end

% What the prompt shows for one command, as lines. The command runs in the
% base workspace, so that later commands see its variables.
function shown = show(command)
  readme_error__ = '';
  printed = evalc('try, evalin(''base'', command); catch err, readme_error__ = err.message; end');
  if ~isempty(readme_error__)
    printed = [printed 'error: ' readme_error__];
  end
  shown = strsplit(printed, sprintf('\n'));
end

function kept = significant(lines)
  kept = {};
  for i = 1:numel(lines)
    line = regexprep(lines{i}, '\s+$', '');
    if ~isempty(line)
      kept{end + 1} = line; %#ok<AGROW>
    end
  end
end
