function status = help_examples(distDir)
% HELP_EXAMPLES  Runs the example of each help text installed in DIST_DIR
% as it stands: the lines indented under "Example", in a workspace of
% their own. A line that ends in a comment of a number ("...    % 1") must
% give that number; every other line must run without an error. Examples
% that need what the suite has not got (a cluster, a build, inputs of the
% user's) are left out by name; readIdx's runs where its data set is.
% Returns 0 when every example ran as it says, 1 otherwise.
  addpath(distDir);
  names = {'brevane5', 'distortionDistances', 'distortionNeighbours', 'distortionClassify', ...
           'rhoPathDistances', 'knnGraph', 'mexdist_piece_size', 'tamsellConn'};
  if exist('/usr/share/datasets/fashion-mnist', 'dir')
    names{end + 1} = 'readIdx';
  end
  failures = {};
  for i = 1:numel(names)
    lines = exampleLines(fullfile(distDir, [names{i} '.m']));
    if isempty(lines)
      failures{end + 1} = sprintf('%s: no example found', names{i}); %#ok<AGROW>
      continue;
    end
    problem = runExample(lines);
    if ~isempty(problem)
      failures{end + 1} = sprintf('%s: %s', names{i}, problem); %#ok<AGROW>
    end
  end
  status = report_failures('help examples', failures);
end

% The code lines of the first "Example" paragraph of a help text, joined
% where a line ends in "...".
function lines = exampleLines(file)
  text = strsplit(fileread(file), sprintf('\n'));
  lines = {};
  at = find(~cellfun(@isempty, regexp(text, '^%   Example', 'once')), 1);
  if isempty(at)
    return;
  end
  for k = at + 1:numel(text)
    line = text{k};
    if ~strncmp(line, '%', 1) || ~isempty(regexp(line, '^%\s*$', 'once'))
      if ~isempty(lines)
        break;
      end
      continue;
    end
    if strncmp(line, '%     ', 6) && ~strncmp(strtrim(line(2:end)), '%', 1)
      code = line(7:end);
      if ~isempty(lines) && ~isempty(regexp(lines{end}, '\.\.\.\s*$', 'once'))
        lines{end} = [regexprep(lines{end}, '\.\.\.\s*$', ' '), strtrim(code)];
      else
        lines{end + 1} = code; %#ok<AGROW>
      end
    end
  end
end

% Runs the lines in this function's workspace; '' when all ran as said.
function problem = runExample(exampleCode)
  problem = '';
  for exampleLine = 1:numel(exampleCode)
    [code, expected] = splitComment(exampleCode{exampleLine});
    try
      if isempty(expected)
        evalc(code);
      else
        exampleValue = [];
        evalc(['exampleValue = (' code ');']);
        if ~isequal(double(exampleValue), expected)
          problem = sprintf('"%s" gives %s, not %g', code, mat2str(exampleValue), expected);
          return;
        end
      end
    catch err
      problem = sprintf('"%s": %s', code, err.message);
      return;
    end
  end
end

% The code of a line and the number its trailing comment says it gives
% ([] for none).
function [code, expected] = splitComment(line)
  expected = [];
  code = line;
  tokens = regexp(line, '^(.*?)\s+%\s*(-?[\d.]+)\s*$', 'tokens', 'once');
  if ~isempty(tokens)
    code = strtrim(tokens{1});
    expected = str2double(tokens{2});
  end
end
