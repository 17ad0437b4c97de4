function columns = mexdist_piece_size(perColumn, perCall, left, processes, most)
%MEXDIST_PIECE_SIZE  Columns per piece of a job of the big-job drivers.
%   columns = mexdist_piece_size(perColumn, perCall, left, processes, most)
%   is the piece length that DISTORTIONDISTANCES and RHOPATHDISTANCES
%   choose when no 'PieceSize' is given. perColumn is the time of one
%   column on one process with all its threads, perCall the fixed time of
%   one call (the engine's preparation of the shared data), left the
%   columns still to compute, processes the processes that compute pieces
%   at once (1 in this session, the servers of a cluster), and most the
%   columns a piece may hold: the drivers allow a fiftieth of the inputs
%   and the result, but at least a column for each thread. The rule:
%     - a piece takes 2 seconds, so that progress shows and Ctrl-C is seen
%       within about that long;
%     - longer where a call costs more than 1 % of that: 100 times the
%       call's cost, but never more than 20 seconds;
%     - on more than one process, no more than a quarter of a process's
%       share of the columns left, so that all finish together;
%     - no more than most columns;
%     - at least 1 column, at most the columns left.
%   Users do not call it; the drivers' help refers here.
%
%   Example: columns of 0.01 s and calls of 0.05 s in this session give
%   pieces of 5 seconds.
%     mexdist_piece_size(0.01, 0.05, 10000, 1, 10000)    % 500
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES.

  seconds = min(max(2, 100 * perCall), 20);
  columns = max(1, round(seconds / max(perColumn, eps)));
  if processes > 1
    columns = min(columns, max(1, floor(left / (4 * processes))));
  end
  columns = min([columns, most, max(1, left)]);
  columns = max(columns, 1);
end
