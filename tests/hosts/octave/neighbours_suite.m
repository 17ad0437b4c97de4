function status = neighbours_suite(distDir)
% NEIGHBOURS_SUITE  distortionNeighbours as installed in DIST_DIR:
%   - the first k entries of a stable sort of brevane5's rows, bit for bit,
%     at several thread counts and piece sizes, with ties, NaN and Inf;
%   - its argument checks, k's among them;
%   - progress when asked, nothing when not;
%   - as a user meets it: a script in a fresh octave-cli exits 0 with the
%     result last, and SIGINT between pieces (or calls in place) ends the job.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  parts = {@same_as_sorted_matrix, @argument_errors, @progress_output, ...
           @() fresh_process(distDir), @() interruption(distDir)};
  failures = {};
  for i = 1:numel(parts)
    clock = tic;
    failures = [failures, parts{i}()]; %#ok<AGROW>
    fprintf('%s: %.1f s\n', func2str(parts{i}), toc(clock));
  end
  status = report_failures('neighbours suite', failures);
end

function same = identical(a, b)
  same = isnumeric(a) && isequal(size(a), size(b)) && ...
         isequal(isnan(a), isnan(b)) && isequal(a(~isnan(a)), b(~isnan(b)));
end

function failures = same_as_sorted_matrix()
  failures = {};
  rand('twister', 19);
  images = rand(10, 9, 80);
  images(:, :, 20:30) = images(:, :, 1:11);   % repeated images: ties
  feat = distortionFeatures(images);
  withNaN = feat;
  withNaN(3, 3, 5, 2) = NaN;                  % a query and a B image of NaN
  withNaN(1, 1, 40, 9) = Inf;
  bytes = uint8(255 * images);
  bytes(:, :, 50:60) = bytes(:, :, 1:11);
  featBytes = distortionFeatures(bytes);
  imagesNaN = images;
  imagesNaN(4, 4, 5) = NaN;                   % NaN and Inf in the gradients
  imagesNaN(2, 8, 40) = Inf;
  featImagesNaN = distortionFeatures(imagesNaN);
  % The planes' first value -1, the mark of the planes written in place.
  imagesMark = images;
  imagesMark(:, :, 1) = 0;
  imagesMark(2, 1, 1) = 1;
  featImagesMark = distortionFeatures(imagesMark);
  % name, the sets as given (then brevane5's sizes, or none for the short
  % forms), the features they stand for, countA, countB, radius, k
  jobs = {
    'radius 1, k 1', {feat, feat, 80, 80, 10, 9}, feat, feat, 80, 80, 1, 1
    'radius 2, k 5', {feat, feat, 80, 80, 10, 9}, feat, feat, 80, 80, 2, 5
    'radius 0, k = countB', {feat(:, :, 1:30, :), feat(:, :, 1:40, :), 30, 40, 10, 9}, ...
        feat(:, :, 1:30, :), feat(:, :, 1:40, :), 30, 40, 0, 40
    'one query', {feat(:, :, 1, :), feat, 1, 80, 10, 9}, feat(:, :, 1, :), feat, 1, 80, 1, 3
    'NaN and Inf', {withNaN, withNaN, 80, 80, 10, 9}, withNaN, withNaN, 80, 80, 1, 4
    '4-D features', {feat(:, :, 1:30, :), feat}, feat(:, :, 1:30, :), feat, 30, 80, 1, 3
    'double images', {images(:, :, 1:30), images}, feat(:, :, 1:30, :), feat, 30, 80, 1, 3
    'uint8 images, ties', {bytes, bytes}, featBytes, featBytes, 80, 80, 2, 6
    'images with NaN and Inf', {imagesNaN, imagesNaN}, featImagesNaN, featImagesNaN, 80, 80, 1, 4
    'images, first gradient -1', {imagesMark, imagesMark(:, :, 1:50)}, featImagesMark, ...
        featImagesMark(:, :, 1:50, :), 80, 50, 1, 3
    'logical images', {images > 0.5, images(:, :, 1:7) > 0.5}, distortionFeatures(images > 0.5), ...
        distortionFeatures(images(:, :, 1:7) > 0.5), 80, 7, 1, 7
  };
  for j = 1:size(jobs, 1)
    [name, given, featA, featB, countA, countB, radius, k] = jobs{j, :};
    [sorted, order] = sort(brevane5(featA, featB, countA, countB, 10, 9, radius), 2);
    for setting = {{'Threads', 1}, {'Threads', 3, 'PieceSize', 7}, {}}
      [idx, dist] = distortionNeighbours(given{:}, radius, k, setting{1}{:});
      if ~isequal(idx, order(:, 1:k)') || ~identical(dist, sorted(:, 1:k)')
        failures{end + 1} = sprintf('%s with %s: not the sorted rows', name, ...
                                    disp(setting{1})); %#ok<AGROW>
      end
    end
  end
  % The planes a job makes once on a server or a Slurm task (in this
  % process each call makes its own): features 9 and 10, bit for bit, also
  % where the first value is the mark -1 of the planes written in place.
  for set = {{imagesMark, featImagesMark}, {bytes, featBytes}}
    [given, features] = set{1}{:};
    planes = mexdist_image_planes({given, given(:, :, 1:7), 80, 7, 10, 9}, 2);
    if ~identical(planes{1}, features(:, :, :, 9:10)) || ...
       ~identical(planes{2}, features(:, :, 1:7, 9:10))
      failures{end + 1} = sprintf('the planes of %s images made once: not features 9 and 10', ...
                                  class(given)); %#ok<AGROW>
    end
  end
end

function failures = argument_errors()
  failures = {};
  feat = distortionFeatures(rand(6, 5, 8));
  % the inputs, the identifier and a piece of the message
  cases = {
    {feat, feat, 8, 8, 6, 5, 1, 0}, 'distortionNeighbours:k', '''k'' must be an integer from 1 to countB = 8'
    {feat, feat, 8, 8, 6, 5, 1, 9}, 'distortionNeighbours:k', '''k'' must be an integer from 1 to countB = 8'
    {feat, feat, 8, 8, 6, 5, 1, 1.5}, 'distortionNeighbours:k', '''k'''
    {feat, feat, 8, 8, 6, 5, 1, [1 2]}, 'distortionNeighbours:k', '''k'''
    {feat, feat(:, :, [], :), 8, 0, 6, 5, 1, 1}, 'distortionNeighbours:k', 'countB = 0'
    {feat, feat, 3, 8, 6, 5, 1, 1}, 'distortionNeighbours:featA', 'select images with featA(:, :, 1:3, :)'
    {uint8(feat), feat, 8, 8, 6, 5, 1, 1}, 'distortionNeighbours:featA', 'distortionFeatures makes the features, in doubles'
    {rand(6, 5, 8), rand(6, 5, 3), 1, 4}, 'distortionNeighbours:k', '''k'' must be an integer from 1 to countB = 3'
    {rand(6, 5, 8), rand(5, 6, 3), 1, 1}, 'distortionNeighbours:imagesB', 'must have the same rows and cols'
    {rand(6, 5, 8), rand(6, 5, 3), 1}, 'distortionNeighbours:usage', 'usage'
    {single(feat), feat, 8, 8, 6, 5, 1, 1}, 'distortionNeighbours:featA', 'double array that is not sparse'
    {feat, feat(1:10), 8, 8, 6, 5, 1, 1}, 'distortionNeighbours:featB', 'must hold 18 x rows x cols'
    {feat, feat, -1, 8, 6, 5, 1, 1}, 'distortionNeighbours:countA', 'from 0 to 2^31 - 1'
    {feat, feat, 8, 8, 6, 5, [], 1}, 'distortionNeighbours:radius', 'must not be empty'
    {feat, feat, 8, 8, 6, 5, 1, 1, 'Threads', 0}, 'distortionNeighbours:option', 'Threads'
    {feat, feat, 8, 8, 6, 5, 1, 1, 'Colour', 1}, 'distortionNeighbours:option', 'the options are'
    {feat, feat, 8, 8, 6, 5, 1}, 'distortionNeighbours:usage', 'usage'
  };
  failures = [failures, error_table(@distortionNeighbours, cases)];
end

function failures = progress_output()
  failures = {};
  feat = distortionFeatures(rand(8, 8, 40));
  shown = evalc('distortionNeighbours(feat, feat, 40, 40, 8, 8, 1, 2, ''PieceSize'', 9, ''Progress'', true);');
  quiet = evalc('distortionNeighbours(feat, feat, 40, 40, 8, 8, 1, 2, ''PieceSize'', 9, ''Progress'', false);');
  if isempty(strfind(shown, 'distortionNeighbours: 100% of the work')) || ~isempty(quiet)
    failures{end + 1} = sprintf('progress "%s", without "%s"', shown, quiet);
  end
end

% A script in a fresh process, as a batch job runs it: exit status 0 and
% the result as its last line.
function failures = fresh_process(distDir)
  failures = {};
  script = [tempname() '.m'];
  cleanup = onCleanup(@() delete(script));
  fid = fopen(script, 'w');
  fprintf(fid, ['addpath(''%s''); images = uint8(255 * rand(12, 12, 200)); feat = distortionFeatures(images);\n' ...
                '[idx, dist] = distortionNeighbours(images(:, :, 1:30), images, 1, 3, ''PieceSize'', 4);\n' ...
                '[sorted, order] = sort(brevane5(feat(:, :, 1:30, :), feat, 30, 200, 12, 12, 1), 2);\n' ...
                'printf(''same %%d\\n'', isequal(idx, order(:, 1:3)'') && isequal(dist, sorted(:, 1:3)''));\n'], ...
          distDir);
  fclose(fid);
  [code, text] = system(sprintf('octave-cli --no-history --no-init-file --quiet %s 2>&1', script));
  lines = strsplit(strtrim(text), "\n");
  if code ~= 0 || ~strcmp(lines{end}, 'same 1')
    failures{end + 1} = sprintf('fresh octave-cli: exit %d, output "%s"', code, text);
  end
end

% SIGINT while the job goes on, between pieces: the job ends unfinished;
% in pieces of 2 queries (within 10 s), and in the calls of a time budget
% that write into the result in place (up to 10 s and the blocks begun,
% about 3 s each on one thread here).
function failures = interruption(distDir)
  failures = {};
  failures = [failures, interruptionWith(distDir, ', ''PieceSize'', 2', 10)];
  failures = [failures, interruptionWith(distDir, '', 30)];
end

function failures = interruptionWith(distDir, pieces, patience)
  failures = {};
  script = [tempname() '.m'];
  output = [tempname() '.txt'];
  cleanup = onCleanup(@() cellfun(@(f) delete(f), {script, output}));
  fid = fopen(script, 'w');
  fprintf(fid, ['printf(''pid %%d\\n'', getpid()); addpath(''%s'');\n' ...
                'feat = distortionFeatures(rand(20, 20, 3000));\n' ...
                'idx = distortionNeighbours(feat, feat, 3000, 3000, 20, 20, 2, 5%s, ' ...
                '''Threads'', 1, ''Progress'', true);\n' ...
                'disp(''finished'');\n'], distDir, pieces);
  fclose(fid);
  shell = system(sprintf('octave-cli --no-init-file --quiet %s > %s 2>&1', script, output), false, 'async');
  started = wait_for(@() exist(output, 'file') && ~isempty(strfind(fileread(output), 'of the work')), 60);
  pid = sscanf(fileread(output), 'pid %d', 1);
  kill(pid, 2);
  ended = wait_for(@() waitpid(shell, WNOHANG()) == shell, patience);
  if ~ended
    kill(pid, 9);
    waitpid(shell);
  end
  text = fileread(output);
  if ~started || ~ended || ~isempty(strfind(text, 'finished'))
    failures{end + 1} = sprintf('SIGINT (%s): progress %d, ended %d; output "%s"', pieces, started, ...
                                ended, text);
  end
end
