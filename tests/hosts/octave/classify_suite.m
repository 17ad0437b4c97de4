function status = classify_suite(distDir)
% CLASSIFY_SUITE  distortionClassify as installed in DIST_DIR:
%   - the vote and its tie rule, on images whose distances are all 0 (so
%     the neighbours are the first training images, in order);
%   - labels of every accepted class come back in that class and shape;
%   - on random images, the labels of a vote over distortionNeighbours' own
%     neighbours, which it returns, with its options passed on;
%   - every refused input with its message.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  failures = [votes_and_ties(), label_classes(), against_neighbours(), refusals()];
  status = report_failures('classify suite', failures);
end

function failures = votes_and_ties()
  failures = {};
  flat = zeros(1, 1, 6, 'uint8');   % one pixel: every distance is 0
  query = zeros(1, 1, 1, 'uint8');
  % training labels, K, the label given
  cases = {
    [7 8 8 9 9 9], 1, 7   % the nearest
    [7 8 8 9 9 9], 2, 7   % a tie of one vote each: the nearest
    [7 8 8 9 9 9], 3, 8   % the most votes
    [8 7 7 8 9 9], 4, 8   % two votes each: the label of the nearer
    [7 8 9 9 9 9], 3, 7   % one vote each
    [7 8 9 9 9 9], 5, 9
  };
  for i = 1:size(cases, 1)
    [labels, k, expected] = cases{i, :};
    [got, idx, dist] = distortionClassify(flat, labels, query, 'K', k);
    if ~isequal(got, expected) || ~isequal(idx, (1:k)') || ~isequal(dist, zeros(k, 1))
      failures{end + 1} = sprintf('labels %s, K %d: %s, not %d', mat2str(labels), k, mat2str(got), expected); %#ok<AGROW>
    end
  end
end

function failures = label_classes()
  failures = {};
  train = zeros(1, 1, 4, 'uint8');
  test = zeros(1, 1, 3, 'uint8');
  % training labels, what the three test images get
  cases = {
    int8([-3; 5; 5; 1]), int8([5; 5; 5])
    logical([0 1 1 1]), true(3, 1)
    single([2.5 -Inf -Inf 0]), single(-Inf(3, 1))
    ['cat '; 'dog '; 'dog '; 'bird'], repmat('dog ', 3, 1)
    {'cat'; 'dog'; 'dog'; 'bird'}, {'dog'; 'dog'; 'dog'}
    {'cat', 'dog', 'dog', 'bird'}, {'dog'; 'dog'; 'dog'}
  };
  for i = 1:size(cases, 1)
    got = distortionClassify(train, cases{i, 1}, test, 'K', 3);
    if ~isequal(class(got), class(cases{i, 2})) || ~isequal(got, cases{i, 2})
      failures{end + 1} = sprintf('labels of class %s: got %s', class(cases{i, 1}), disp(got)); %#ok<AGROW>
    end
  end
end

function failures = against_neighbours()
  failures = {};
  rand('twister', 33);
  train = uint8(255 * rand(9, 8, 120));
  labels = mod(1:120, 4)';
  test = uint8(255 * rand(9, 8, 25));
  test(:, :, 1:5) = train(:, :, 11:15);   % exact matches
  for k = [1 3 6]
    [got, idx, dist] = distortionClassify(train, labels, test, 'K', k, 'Radius', 2, ...
                                          'Threads', 2, 'PieceSize', 4);
    [idx2, dist2] = distortionNeighbours(test, train, 2, k);
    expected = zeros(25, 1);
    for t = 1:25
      voted = labels(idx2(:, t));
      counts = arrayfun(@(c) sum(voted == c), voted);
      best = find(counts == max(counts), 1);   % the nearest among the most voted
      expected(t) = voted(best);
    end
    if ~isequal(idx, idx2) || ~isequal(dist, dist2) || ~isequal(got, expected)
      failures{end + 1} = sprintf('K %d: not the vote of distortionNeighbours'' neighbours', k); %#ok<AGROW>
    end
  end
  if ~isequal(distortionClassify(train, labels, test(:, :, 1:5)), labels(11:15))
    failures{end + 1} = 'exact matches are not their own labels';
  end
end

function failures = refusals()
  failures = {};
  train = rand(5, 5, 4);
  test = rand(5, 5, 2);
  cases = {
    {train, [1 2 3], test}, 'distortionClassify:trainLabels', '''trainLabels'' holds 3 labels for 4 training images'
    {train, ['ab'; 'cd'], test}, 'distortionClassify:trainLabels', 'holds 2 labels for 4'
    {train, [1 NaN 2 3], test}, 'distortionClassify:trainLabels', 'must not hold NaN (label 2 is NaN)'
    {train, [1 2; 3 4], test}, 'distortionClassify:trainLabels', 'must be a numeric or logical vector'
    {train, {1, 2, 3, 4}, test}, 'distortionClassify:trainLabels', 'a cell array of char labels'
    {train, complex(1:4, 1), test}, 'distortionClassify:trainLabels', 'must be real'
    {zeros(5, 5, 0), zeros(0, 1), test}, 'distortionClassify:trainImages', 'holds no image'
    {train, 1:4, zeros(5, 5, 0)}, 'distortionClassify:testImages', 'holds no image'
    {train, 1:4, test, 'K', 5}, 'distortionClassify:option', '''K'' must be an integer from 1 to 4, the number of training images'
    {train, 1:4, test, 'K', 0}, 'distortionClassify:option', '''K'' must be a positive integer'
    {train, 1:4, test, 'K'}, 'distortionClassify:option', 'name-value pairs'
    {train, 1:4, rand(5, 6, 2)}, 'distortionNeighbours:imagesB', 'must have the same rows and cols'
    {train, 1:4, test, 'Threads', 0}, 'distortionNeighbours:option', '''Threads'' must be a positive integer'
    {train, 1:4}, 'distortionClassify:usage', 'usage'
  };
  failures = [failures, error_table(@distortionClassify, cases)];
end
